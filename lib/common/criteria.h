/**
 * @file criteria.h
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
 * Callers that append to a list, or fill a smaller one, use the *_n variants
 * at the end, which take the room left. Numbers are read the way atoi reads
 * them; a null or empty text stores nothing. Nothing is reported: text that
 * does not parse gives zeros or an ignored element.
 *
 * Ownership: the caller owns the text and the arrays.
 *
 * Thread safety: plain functions over the caller's text and arrays, with no
 * state; calls on different texts and arrays may run on any threads.
 */
#ifndef VELKOR_CRITERIA_H
#define VELKOR_CRITERIA_H

#include "common_types.h"
#include "ranges.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Room of a request's port list, the most get_port ever holds. */
#define PORT_MAX_ENTRIES 32
/** Most event-type letters get_event_type stores. */
#define EVENT_TYPE_MAX 16
/** Rooms of the other list parsers' destinations. */
#define LOC_MAX_ENTRIES 16       /**< get_loc: a request's loc */
#define INTERFACE_MAX_ENTRIES 32 /**< get_interface: INTERFACE_T array */
#define INTF_MAX_ENTRIES 32      /**< get_interface_arg: INTF_T array */
#define DEVICE_MAX_ENTRIES 8192  /**< get_device: dev_list */
#define SEVERITY_MAX_ENTRIES 16  /**< get_nseverity: severity */
#define INT_LIST_MAX_ENTRIES 16  /**< get_int_list: the largest of its lists */
#define ID_LIST_MAX_ENTRIES 64   /**< get_id_list: the largest of its lists */
#define VLAN_MAX_ENTRIES 16      /**< get_vlan: vlan */

/**
 * Parse the port criteria of a request, e.g. "tcp:8000-8080,*:53,icmp:*",
 * field style.
 *
 * Element syntax: [!]PROTOCOL:PORT[-PORT_MAX]. PROTOCOL is tested in this
 * order: beginning with "tcp" (any case) or the digit 6 gives 6; with "udp"
 * (any case) or "17" gives 17; with "icmp" (any case) gives 1; otherwise its
 * number, so "*" is 0 (any protocol). PORT "*" reads as 0; a range sets
 * priority 1, a single port priority 0. An element without ":" is ignored.
 * "!" excludes (permit 2) when permit is 0.
 *
 * @param s
 *   Text; null or "" stores nothing.
 * @param dir
 *   Direction stored in every entry.
 * @param num_port
 *   Entries already stored before port_p (0 to 32).
 * @param port_p
 *   The slot at num_port: room for 32 - num_port entries. A caller with an
 *   array of R < 32 entries passes num_port = 32 - R and the array itself,
 *   and subtracts 32 - R from the result.
 * @param permit
 *   0: each element's own ("!" gives 2, else 1); above 0: imposed on all.
 * @return
 *   The new number of stored entries (num_port when nothing was stored, at
 *   most 32).
 */
int get_port(char* s, int dir, int num_port, PORT_T* port_p, int permit);
/**
 * Parse one port segment, e.g. "tcp:8000-8080,*:53", field style, into
 * interval-tree ranges keyed by PORT_AAIT_T (protocol, port).
 *
 * PROTOCOL "*" stores a TCP (6) and a UDP (17) range; "tcp" and "udp" are
 * known in lower case only; otherwise its number. Every entry gets permit 1
 * and dir 4. An element without ":" is ignored.
 *
 * @param s
 *   Text; null or "" returns 0 and leaves *n alone.
 * @param rx
 *   Receives the ranges; room for RANGE_V4_MAX_ENTRIES.
 * @param n
 *   Set to the number of ranges stored.
 * @return
 *   The number of ports covered (last - first + 1 per element, once for "*").
 */
int get_port_range(char* s, RANGE_V4_T* rx, int* n);
/**
 * Parse two-letter location criteria, e.g. "CN,!US", token style: "!"
 * excludes (permit 2), else permit 1; the next two characters are the code.
 *
 * @param s
 *   Text; cut with terminators.
 * @param dir
 *   Direction stored in every entry.
 * @param loc
 *   Receives at most LOC_MAX_ENTRIES entries.
 * @return
 *   The number of entries stored.
 */
int get_loc(char* s, int dir, LOC_T* loc);
/**
 * Parse router interface criteria "ROUTER:IFINDEX,...", token style
 * (IFINDEX 0 = every interface of the router); an element without ":" is
 * ignored.
 *
 * @param s
 *   Text; cut with terminators.
 * @param dir
 *   Direction stored in every entry.
 * @param intf_p
 *   Receives at most INTERFACE_MAX_ENTRIES entries.
 * @return
 *   The number of entries stored.
 */
int get_interface(char* s, int dir, INTERFACE_T* intf_p);
/**
 * Parse interface names, token style; names longer than 39 characters are
 * cut, and name is always terminated.
 *
 * @param s
 *   Text; cut with terminators.
 * @param dir
 *   Direction stored in every entry.
 * @param intf_p
 *   Receives at most INTF_MAX_ENTRIES entries.
 * @return
 *   The number of entries stored.
 */
int get_interface_arg(char* s, int dir, INTF_T* intf_p);
/**
 * Parse device ids, token style.
 *
 * @param s
 *   Text; cut with terminators.
 * @param dev_list
 *   Receives at most DEVICE_MAX_ENTRIES ids.
 * @return
 *   The number of ids stored.
 */
int get_device(char* s, uint32_t* dev_list);
/**
 * Parse event types, e.g. "i,t,w", token style: the first letter of each
 * element, no terminator.
 *
 * @param s
 *   Text; cut with terminators.
 * @param event_type
 *   Receives at most EVENT_TYPE_MAX characters.
 * @return
 *   The number of characters stored.
 */
int get_event_type(char* s, char* event_type);
/**
 * Parse severities, e.g. "1,2", token style.
 *
 * @param s
 *   Text; cut with terminators.
 * @param severity
 *   Receives at most SEVERITY_MAX_ENTRIES values.
 * @return
 *   The number of values stored.
 */
int get_nseverity(char* s, uint32_t* severity);
/**
 * Append the address ranges of a request option (get_range() syntax, e.g.
 * "192.168.1.0/24,!10.0.0.1") after the entries already held.
 *
 * @param s
 *   Writable text.
 * @param dir
 *   Direction of the new entries; ORed into *range_dir always, and into
 *   *range_match for each new inclusion.
 * @param num_range
 *   In: entries already in range; out: the new count (64 in all at most).
 * @param range
 *   The request's array of RANGE_MAX_ENTRIES entries.
 * @param range_dir
 *   Direction mask of the request; may be null.
 * @param range_match
 *   Inclusion mask of the request; may be null.
 */
void get_range_arg(char* s, int dir, uint8_t* num_range, RANGE_T* range, uint8_t* range_dir,
                   uint8_t* range_match);
/**
 * Drop one pair of enclosing braces in place: "{1,4}" gives "1,4".
 *
 * @param s
 *   Writable text; null is returned as is.
 * @return
 *   The text inside the braces (a pointer into s), or s when it does not
 *   begin with "{".
 */
char* remove_brackets(char* s);
/**
 * Parse a list of numbers, field style, with one pair of braces removed:
 * "{1,4}" reads as 1,4; "1,2," gives 1, 2, 0.
 *
 * @param s
 *   Writable text.
 * @param list
 *   Receives at most INT_LIST_MAX_ENTRIES values.
 * @return
 *   The number of values stored.
 */
int get_int_list(char* s, uint32_t* list);
/**
 * Parse id criteria, e.g. "3,!5", token style: "!" excludes (permit 2).
 *
 * @param s
 *   Text; cut with terminators.
 * @param dir
 *   Direction stored in every entry.
 * @param id_list
 *   Receives at most ID_LIST_MAX_ENTRIES entries.
 * @param match
 *   When not null, gets dir ORed in for every including element.
 * @return
 *   The number of entries stored.
 */
int get_id_list(char* s, int dir, ID_T* id_list, uint8_t* match);
/**
 * Parse a list of characters, token style: the first character of each
 * element, no terminator.
 *
 * @param s
 *   Text; cut with terminators.
 * @param list
 *   The room is the caller's: a text of L characters has at most (L + 1) / 2
 *   elements.
 * @return
 *   The number of characters stored.
 */
int get_char_list(char* s, char* list);
/**
 * Parse VLAN criteria, e.g. "10-20,30", field style: a range sets priority
 * 1, a single id priority 0.
 *
 * @param s
 *   Text.
 * @param dir
 *   Direction stored in every entry.
 * @param port_p
 *   Receives at most VLAN_MAX_ENTRIES entries (port..port_max).
 * @return
 *   The number of entries stored.
 */
int get_vlan(char* s, int dir, PORT_T* port_p);
/**
 * Take the next keyword of an expression such as "SQL+Bittorent!P2P".
 *
 * A leading operator is stepped over; the operator after the keyword is cut
 * with a terminator.
 *
 * @param s
 *   Address of the position in the writable text; moved past the keyword
 *   and its operator.
 * @param token
 *   Receives a pointer to the keyword, inside the text.
 * @return
 *   1 when "+" follows, 2 when "!" follows, 0 at the end of the text, -1
 *   when no text is left (or for null arguments).
 */
int get_keyword(char** s, char** token);
/**
 * Copy an event text cut to a buffer, keeping three-byte UTF-8 characters
 * whole.
 *
 * @param dst
 *   Receives the copy; always terminated when max_len > 0.
 * @param src
 *   The text; null copies nothing.
 * @param max_len
 *   Room of dst in bytes.
 * @return
 *   The number of bytes copied (at most max_len - 1).
 */
int get_agg_event(char* dst, const char* src, int max_len);
/**
 * Copy an event text cut to max_len - 1 bytes; a copy that is that long
 * loses its trailing multi-byte character, cut or not.
 *
 * @param dst
 *   Receives the copy, terminated.
 * @param src
 *   The text; null leaves dst alone.
 * @param max_len
 *   Room of dst in bytes; 0 or less does nothing.
 */
void copy_event(char* dst, const char* src, int max_len);

/*
 * The list parsers with the room of the destination given by the caller:
 * each stores at most max entries (none when max <= 0) and returns the
 * number stored; in every other way it is its namesake without _n. For a
 * caller that appends to a list or fills one smaller than the built-in room,
 * e.g. get_loc_n(s, dir, loc + held, room - held).
 */

/**
 * get_loc() into a destination of max entries.
 *
 * @param s
 *   Text; cut with terminators.
 * @param dir
 *   Direction stored in every entry.
 * @param loc
 *   Receives at most max entries.
 * @param max
 *   Room of loc; 0 or less stores nothing.
 * @return
 *   The number of entries stored.
 */
int get_loc_n(char* s, int dir, LOC_T* loc, int max);
/**
 * get_interface() into a destination of max entries.
 *
 * @param s
 *   Text; cut with terminators.
 * @param dir
 *   Direction stored in every entry.
 * @param intf_p
 *   Receives at most max entries.
 * @param max
 *   Room of intf_p; 0 or less stores nothing.
 * @return
 *   The number of entries stored.
 */
int get_interface_n(char* s, int dir, INTERFACE_T* intf_p, int max);
/**
 * get_interface_arg() into a destination of max entries.
 *
 * @param s
 *   Text; cut with terminators.
 * @param dir
 *   Direction stored in every entry.
 * @param intf_p
 *   Receives at most max entries.
 * @param max
 *   Room of intf_p; 0 or less stores nothing.
 * @return
 *   The number of entries stored.
 */
int get_interface_arg_n(char* s, int dir, INTF_T* intf_p, int max);
/**
 * get_device() into a destination of max ids.
 *
 * @param s
 *   Text; cut with terminators.
 * @param dev_list
 *   Receives at most max ids.
 * @param max
 *   Room of dev_list; 0 or less stores nothing.
 * @return
 *   The number of ids stored.
 */
int get_device_n(char* s, uint32_t* dev_list, int max);
/**
 * get_nseverity() into a destination of max values.
 *
 * @param s
 *   Text; cut with terminators.
 * @param severity
 *   Receives at most max values.
 * @param max
 *   Room of severity; 0 or less stores nothing.
 * @return
 *   The number of values stored.
 */
int get_nseverity_n(char* s, uint32_t* severity, int max);
/**
 * get_int_list() into a destination of max values.
 *
 * @param s
 *   Writable text.
 * @param list
 *   Receives at most max values.
 * @param max
 *   Room of list; 0 or less stores nothing.
 * @return
 *   The number of values stored.
 */
int get_int_list_n(char* s, uint32_t* list, int max);
/**
 * get_id_list() into a destination of max entries.
 *
 * @param s
 *   Text; cut with terminators.
 * @param dir
 *   Direction stored in every entry.
 * @param id_list
 *   Receives at most max entries.
 * @param match
 *   When not null, gets dir ORed in for every including element stored.
 * @param max
 *   Room of id_list; 0 or less stores nothing.
 * @return
 *   The number of entries stored.
 */
int get_id_list_n(char* s, int dir, ID_T* id_list, uint8_t* match, int max);
/**
 * get_char_list() into a destination of max characters.
 *
 * @param s
 *   Text; cut with terminators.
 * @param list
 *   Receives at most max characters, no terminator.
 * @param max
 *   Room of list; 0 or less stores nothing.
 * @return
 *   The number of characters stored.
 */
int get_char_list_n(char* s, char* list, int max);
/**
 * get_vlan() into a destination of max entries.
 *
 * @param s
 *   Text.
 * @param dir
 *   Direction stored in every entry.
 * @param port_p
 *   Receives at most max entries.
 * @param max
 *   Room of port_p; 0 or less stores nothing.
 * @return
 *   The number of entries stored.
 */
int get_vlan_n(char* s, int dir, PORT_T* port_p, int max);

#ifdef __cplusplus
}
#endif

#endif
