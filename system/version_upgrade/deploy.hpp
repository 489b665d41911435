// Deployment (-d): decrypt and unpack the downloaded package, record the firmware.
#pragma once

#include "catalogue.hpp"

// Deployment's way of saying "no database: exit with status 1 at once, print nothing".
#define STEPGATE_EXIT_NO_DB (-1)

// The whole -d branch after the catalogue scan. Returns the outcome (0, 1 or
// 2), or STEPGATE_EXIT_NO_DB.
int upgrade_deploy(para_t* para);
// Decrypts the downloaded package and unpacks it over "/": 0, 1 or 2.
int extract_image(void);
// Replaces the IMAGE/UPDATE record with "<ip_str> <version>".
struct db_connect;
void _save_machine_info(struct db_connect* db, const char* ip_str, const char* version);
