/*
 * Parsers of criteria value texts (comma-separated lists) into the criteria
 * records of ranges.h and plain arrays.
 *
 * Token-style parsers (get_loc, get_interface, get_interface_arg, get_device,
 * get_event_type, get_nseverity, get_id_list, get_char_list) treat runs of
 * commas as one separator and leave the text cut with terminators. Field-style
 * parsers (get_port, get_port_range, get_vlan, get_int_list) see an empty
 * element at every extra comma and leave the text as it was.
 *
 * Every parser stores at most the room of its destination, built into the
 * parser (the *_MAX_ENTRIES below; get_port 32 and get_range_arg 64 counted
 * over the entries already held), and returns the number actually stored.
 * Callers that append to a list, or fill a smaller one, use the variants
 * with the room left (internal, vk_criteria.hpp). Numbers are read the way
 * atoi reads them; a null or empty text stores nothing.
 */
#ifndef VELKOR_CRITERIA_H
#define VELKOR_CRITERIA_H

#include "common_types.h"
#include "ranges.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room of a request's port list, the most get_port ever holds. */
#define PORT_MAX_ENTRIES 32
/* Most event-type letters get_event_type stores. */
#define EVENT_TYPE_MAX 16
/* Rooms of the other list parsers' destinations. */
#define LOC_MAX_ENTRIES 16        /* get_loc: a request's loc */
#define INTERFACE_MAX_ENTRIES 32  /* get_interface: INTERFACE_T array */
#define INTF_MAX_ENTRIES 32       /* get_interface_arg: INTF_T array */
#define DEVICE_MAX_ENTRIES 8192   /* get_device: dev_list */
#define SEVERITY_MAX_ENTRIES 16   /* get_nseverity: severity */
#define INT_LIST_MAX_ENTRIES 16   /* get_int_list: the largest of its lists */
#define ID_LIST_MAX_ENTRIES 64    /* get_id_list: the largest of its lists */
#define VLAN_MAX_ENTRIES 16       /* get_vlan: vlan */

/* port_p is the slot at num_port; permit 0 = taken from each element
 * ("!" excludes), above 0 = imposed. Returns the new count (at most 32). */
int get_port(char *s, int dir, int num_port, PORT_T *port_p, int permit);
/* Port-segment syntax ("*" = TCP and UDP) into PORT_AAIT_T keyed ranges;
 * *n := ranges stored. Returns the number of ports covered. */
int get_port_range(char *s, RANGE_V4_T *rx, int *n);
int get_loc(char *s, int dir, LOC_T *loc);
int get_interface(char *s, int dir, INTERFACE_T *intf_p);
/* Names longer than 39 characters are cut; name is always terminated. */
int get_interface_arg(char *s, int dir, INTF_T *intf_p);
int get_device(char *s, uint32_t *dev_list);
/* First letter of each element, at most 16, no terminator. */
int get_event_type(char *s, char *event_type);
int get_nseverity(char *s, uint32_t *severity);
/* Appends the ranges of s after *num_range entries of range (64 in all);
 * ORs dir into *range_dir always and into *range_match per new inclusion. */
void get_range_arg(char *s, int dir, uint8_t *num_range, RANGE_T *range, uint8_t *range_dir,
                   uint8_t *range_match);
/* Drops one pair of enclosing braces in place; returns the text inside. */
char *remove_brackets(char *s);
/* Field style with one pair of braces removed: {1,4} reads as 1,4. */
int get_int_list(char *s, uint32_t *list);
/* match, when not null, gets dir ORed in for every including element. */
int get_id_list(char *s, int dir, ID_T *id_list, uint8_t *match);
/* First character of each element, no terminator. The room is the
 * caller's: a text of L characters has at most (L + 1) / 2 elements. */
int get_char_list(char *s, char *list);
int get_vlan(char *s, int dir, PORT_T *port_p);
/*
 * Next keyword of an expression such as "SQL+Bittorent": *token points at
 * it, *s moves past it and its operator. Returns 1 when "+" follows, 2 when
 * "!" follows, 0 at the end of the text, -1 when no text is left.
 */
int get_keyword(char **s, char **token);
/* Copies at most max_len - 1 bytes, three-byte UTF-8 characters whole;
 * always terminates when max_len > 0. Returns the bytes copied. */
int get_agg_event(char *dst, const char *src, int max_len);
/* Copies src cut to max_len - 1 bytes; a long copy loses its trailing
 * multi-byte character. Leaves dst alone for a null src. */
void copy_event(char *dst, const char *src, int max_len);

/*
 * The list parsers above with the room of the destination given by the
 * caller: each stores at most max entries (none when max <= 0) and returns
 * the number stored; in every other way it is its namesake without _n. For
 * a caller that appends to a list or fills one smaller than the built-in
 * room, e.g. get_loc_n(s, dir, loc + held, room - held).
 */
int get_loc_n(char *s, int dir, LOC_T *loc, int max);
int get_interface_n(char *s, int dir, INTERFACE_T *intf_p, int max);
int get_interface_arg_n(char *s, int dir, INTF_T *intf_p, int max);
int get_device_n(char *s, uint32_t *dev_list, int max);
int get_nseverity_n(char *s, uint32_t *severity, int max);
int get_int_list_n(char *s, uint32_t *list, int max);
int get_id_list_n(char *s, int dir, ID_T *id_list, uint8_t *match, int max);
int get_char_list_n(char *s, char *list, int max);
int get_vlan_n(char *s, int dir, PORT_T *port_p, int max);

#ifdef __cplusplus
}
#endif

#endif
