// The criteria list parsers with the room left at their destination, private
// to the common unit (its request parser) and its tests and fuzz targets;
// C callers use the *_n wrappers of criteria.h. They store at most max
// entries (none when max <= 0) and return the number stored; otherwise they
// behave as their namesakes in criteria.h.
#pragma once

#include "criteria.h"

namespace vk {

int get_loc_n(char* s, int dir, LOC_T* loc, int max);
int get_interface_n(char* s, int dir, INTERFACE_T* intf_p, int max);
int get_interface_arg_n(char* s, int dir, INTF_T* intf_p, int max);
int get_device_n(char* s, uint32_t* dev_list, int max);
int get_nseverity_n(char* s, uint32_t* severity, int max);
int get_int_list_n(char* s, uint32_t* list, int max);
int get_id_list_n(char* s, int dir, ID_T* id_list, uint8_t* match, int max);
int get_char_list_n(char* s, char* list, int max);
int get_vlan_n(char* s, int dir, PORT_T* port_p, int max);

} // namespace vk
