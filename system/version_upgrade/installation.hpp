// Installation: unpack and verify an image, make room, store it and move the boot link.
#pragma once

#include "catalogue.hpp"

int upgrade_image(para_t* para);
int is_checksum_ok(void);
