// The upgrade tool's command line.
#pragma once

#include "catalogue.hpp"

void usage(const char* prog);
int parse_arg(int argc, char** argv, para_t* para);
