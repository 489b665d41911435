// Where the library's messages go.
#include "velkor_log.h"

#include "vk_diag.hpp"

extern "C" void velkor_set_log_handler(velkor_log_handler_t fn, void* ctx) {
    vk::set_diag_handler(fn, ctx);
}
