// Deployment (-d). For now the branch only runs the catalogue scan (done by main)
// and the common end of the run; decryption, unpacking and recording follow.
#include "stepgate.h"

#include "vk_proc.hpp"

int upgrade_deploy(para_t *para) {
    (void)para;
    return OUTCOME_OK;
}

void _clean_file(void) {
    vk::RunOptions opt;
    opt.out = vk::Stream::null();
    vk::run_shell("rm -rf /var/lib/download/*; rm -rf /var/log/tmp/* \n", opt);
}
