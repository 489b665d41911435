/**
 * @file ranges.h
 * Address and port ranges, range trees and their combination rules, and the
 * linear comparators over the short criteria arrays of a report request.
 *
 * Addresses are kept in network byte order: 4 bytes for IPv4, 16 for IPv6.
 * Direction codes: 1 source, 2 destination, 4 either side.
 * Permission codes: 1 include, 2 exclude ("!"), 0 nothing found yet.
 *
 * A range tree is an interval tree (aait.h) whose node slots hold a list of
 * PROFILE_DATA_T entries, all allocated from the owner's memory stack; it is
 * dropped by emptying that stack. A lookup walks the tree with aait_walk()
 * and one of the combination rules below as the callback, folding the
 * entries into an accumulator that the caller initialises as each rule says.
 *
 * Thread safety: nothing here locks. A range tree is built by one thread;
 * once built, any number of lookups may run on it at the same time (a walk
 * writes nothing but the caller's accumulator). A tree must not be walked
 * while its owner empties and rebuilds it. The parsers and comparators keep
 * no state.
 */
#ifndef VELKOR_RANGES_H
#define VELKOR_RANGES_H

#include <stddef.h>
#include <stdint.h>

#include "aait.h"
#include "common_inline.h" /* list_head_t, mstack_t */
#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Most ranges one get_range call sequence keeps (the array's room). */
#define RANGE_MAX_ENTRIES 64
/** Most ranges one get_range_v4 / get_port_range call sequence keeps. */
#define RANGE_V4_MAX_ENTRIES 4096
/** Free bytes below which insert_range_tree stops inserting. */
#define RANGE_TREE_RESERVE 256
/** Entries a PROFILE_RES_T can collect. */
#define PROFILE_RES_MAX 1024

/** One address range of either family. */
typedef struct {
    uint8_t permit;    /**< 1 include, 2 exclude */
    uint8_t dir;       /**< direction code */
    uint8_t ip_flag;   /**< 0 IPv4, 1 IPv6 */
    uint8_t pad;       /**< zero */
    uint8_t first[16]; /**< IPv4 uses the first 4 bytes, the rest stays 0 */
    uint8_t last[16];  /**< last address, same form */
} RANGE_T;

/** One IPv4 range; first/last may also hold a PORT_AAIT_T key. */
typedef struct {
    uint8_t permit;  /**< 1 include, 2 exclude */
    uint8_t dir;     /**< direction code */
    uint8_t ip_flag; /**< not set by the parsers */
    uint8_t mask;    /**< not set by the parsers */
    uint32_t first;  /**< network order */
    uint32_t last;   /**< network order */
} RANGE_V4_T;

/** 4-byte interval-tree key for (protocol, port): orders by protocol, then port. */
typedef struct {
    uint16_t prot; /**< host order */
    uint16_t port; /**< network order */
} PORT_AAIT_T;

/** What one configured range means; also the accumulator of a lookup. */
typedef struct {
    uint8_t permit;      /**< 1 include, 2 exclude; accumulator: 0 none yet */
    uint8_t ip_flag;     /**< address family */
    uint8_t global_flag; /**< accumulator: bit 1 = global entries count too */
    uint8_t priority;    /**< smaller wins; 255 = no candidate yet */
    uint16_t dir;        /**< direction code */
    uint16_t flag;       /**< 1 flow_count, 2 home, 4 global, 8 group has devices */
    uint32_t num_ip;     /**< addresses (or ports) the configured set covers */
    uint32_t id;         /**< what the range stands for: segment, group, source, rule */
    uint32_t idx;        /**< line index or category index */
    uint32_t group_id;   /**< 0 = global */
    list_head_t list;    /**< link in its node's entry list */
} PROFILE_DATA_T;

/** Result of a lookup that collects every match. */
typedef struct {
    uint16_t num_data;                    /**< entries collected in data */
    uint8_t home;                         /**< set by the host program */
    uint8_t group_flag;                   /**< 0 = global entries count too */
    uint32_t group_id;                    /**< the group asked for */
    PROFILE_DATA_T data[PROFILE_RES_MAX]; /**< the collected entries */
} PROFILE_RES_T;

/** A port (or VLAN) criterion; port..port_max inclusive, host order. */
typedef struct {
    uint8_t protocol;  /**< 0 = any */
    uint8_t dir;       /**< direction code */
    uint8_t priority;  /**< 0 single port, 1 range */
    uint8_t permit;    /**< 1 include, 2 exclude */
    uint16_t port;     /**< first port */
    uint16_t port_max; /**< last port */
} PORT_T;

/** A two-letter location criterion (no terminator). */
typedef struct {
    uint8_t dir;    /**< direction code */
    uint8_t permit; /**< 1 include, 2 exclude */
    char loc[2];    /**< the two letters */
} LOC_T;

/** An id criterion (segment, AS number, MPLS label, ...). */
typedef struct {
    uint32_t id;    /**< the id */
    uint8_t permit; /**< 1 include, 2 exclude */
    uint8_t dir;    /**< direction code */
    uint16_t pad;   /**< no meaning */
} ID_T;

/** A router interface criterion; ifindex 0 = every interface of the router. */
typedef struct {
    uint32_t router_id; /**< router id */
    uint32_t ifindex;   /**< interface index */
    uint32_t dir;       /**< direction code */
    uint32_t pad;       /**< no meaning */
} INTERFACE_T;

/** An interface name criterion; name is always NUL-terminated. */
typedef struct {
    uint32_t dir;  /**< direction code */
    uint32_t pad;  /**< no meaning */
    char name[40]; /**< interface name */
} INTF_T;

/** A key to index pair. */
typedef struct {
    uint32_t key; /**< the key (a device id, a group id) */
    int32_t idx;  /**< its index */
} IDX_MAP_T;

VK_STATIC_ASSERT(sizeof(RANGE_T) == 36, "RANGE_T layout");
VK_STATIC_ASSERT(offsetof(RANGE_T, first) == 4 && offsetof(RANGE_T, last) == 20, "RANGE_T layout");
VK_STATIC_ASSERT(sizeof(RANGE_V4_T) == 12, "RANGE_V4_T layout");
VK_STATIC_ASSERT(offsetof(RANGE_V4_T, first) == 4 && offsetof(RANGE_V4_T, last) == 8,
                 "RANGE_V4_T layout");
VK_STATIC_ASSERT(sizeof(PORT_AAIT_T) == 4, "PORT_AAIT_T layout");
VK_STATIC_ASSERT(sizeof(PROFILE_DATA_T) == 40, "PROFILE_DATA_T layout");
VK_STATIC_ASSERT(offsetof(PROFILE_DATA_T, dir) == 4 && offsetof(PROFILE_DATA_T, num_ip) == 8 &&
                     offsetof(PROFILE_DATA_T, group_id) == 20 &&
                     offsetof(PROFILE_DATA_T, list) == 24,
                 "PROFILE_DATA_T layout");
VK_STATIC_ASSERT(offsetof(PROFILE_RES_T, data) == 8 &&
                     sizeof(PROFILE_RES_T) == 8 + 40 * PROFILE_RES_MAX,
                 "PROFILE_RES_T layout");
VK_STATIC_ASSERT(sizeof(PORT_T) == 8 && offsetof(PORT_T, port) == 4, "PORT_T layout");
VK_STATIC_ASSERT(sizeof(LOC_T) == 4 && offsetof(LOC_T, loc) == 2, "LOC_T layout");
VK_STATIC_ASSERT(sizeof(ID_T) == 8 && offsetof(ID_T, permit) == 4, "ID_T layout");
VK_STATIC_ASSERT(sizeof(INTERFACE_T) == 16, "INTERFACE_T layout");
VK_STATIC_ASSERT(sizeof(INTF_T) == 48 && offsetof(INTF_T, name) == 8, "INTF_T layout");
VK_STATIC_ASSERT(sizeof(IDX_MAP_T) == 8, "IDX_MAP_T layout");

/**
 * Parse a comma-separated list of address ranges of either family
 * ("a.b.c.d", "a.b.c.d/len", "a.b.c.d-e.f.g.h", the same with IPv6 texts;
 * a leading "!" excludes) into RANGE_T entries.
 *
 * An element with ':' is IPv6. ADDR/LEN keeps ADDR's host bits as written in
 * first and sets them in last; ADDR1-ADDR2 is not checked for order (a
 * reversed range is left out of a tree later). Elements whose addresses do
 * not convert are skipped. A trailing newline and one leading comma are
 * ignored. The text is cut with terminators while it is read and put back.
 *
 * @param s
 *   Writable text; null or "" stores nothing.
 * @param rx
 *   The next free slot of the caller's array.
 * @param n
 *   In: entries already in the array; raised by one per stored entry. The
 *   array holds at most RANGE_MAX_ENTRIES counted in *n.
 * @param dir
 *   Direction stored in every entry.
 * @param permit
 *   Permission of elements without "!".
 * @return
 *   The sum of (last - first) over the IPv4 entries stored (no + 1;
 *   unsigned, wrapping).
 */
uint32_t get_range(char* s, RANGE_T* rx, int* n, int dir, int permit);
/**
 * Parse a comma-separated list of IPv4 ranges into RANGE_V4_T entries, with
 * the classic inet_addr() rules (10.1 reads as 10.0.0.1; text that does not
 * convert stands for 255.255.255.255, nothing is skipped).
 *
 * @param s
 *   Writable text; null or "" stores nothing.
 * @param rx
 *   The next free slot of the caller's array.
 * @param n
 *   In: entries already in the array; raised by one per stored entry, at
 *   most RANGE_V4_MAX_ENTRIES counted in *n.
 * @param dir
 *   Direction stored in every entry.
 * @param permit
 *   Permission of elements without "!".
 * @return
 *   The sum of (last - first + 1) over the entries stored (unsigned,
 *   wrapping).
 */
uint32_t get_range_v4(char* s, RANGE_V4_T* rx, int* n, int dir, int permit);

/**
 * Insert ranges into a range tree, each with a copy of a template entry.
 *
 * Stops silently when fewer than RANGE_TREE_RESERVE bytes are free in the
 * stack, and after "Error: Fail to alloc range tree node!" on standard error
 * when an entry cannot be allocated; what was inserted stays valid. Ranges
 * whose first bound is above the last are left out.
 *
 * @param tree
 *   Address of the tree's root pointer (null for an empty tree).
 * @param mstack
 *   The stack every node, list head and entry comes from; owned by the
 *   caller, who empties it to drop the tree.
 * @param type
 *   1: ip_data is RANGE_T[] (16-byte keys); other values: RANGE_V4_T[]
 *   (4-byte keys, also PORT_AAIT_T keys).
 * @param num
 *   Ranges in ip_data.
 * @param ip_data
 *   The ranges.
 * @param data
 *   The template: id, idx, group_id, priority, flag and num_ip are shared by
 *   all entries; permit and dir come from each range.
 */
void insert_range_tree(aait_t** tree, mstack_t* mstack, int type, int num, void* ip_data,
                       PROFILE_DATA_T* data);

/**
 * Combination rule "best entry, exclusion dominant" (aait_match_f for
 * aait_walk()): entries whose dir is 4 or equals the accumulator's dir, and
 * whose permit is not below the accumulator's, are taken; an exclusion met after an inclusion
 * raises permit to 2 for good; among taken entries the smallest priority
 * (a later equal one replaces an earlier) gives id.
 *
 * Initialise the accumulator before the walk: all zero, then permit = 0,
 * priority = 255, id = 0, dir = the direction asked for (the group lookups
 * of the device registry use 4). After the walk id is the answer when permit
 * is 1.
 *
 * @param userData
 *   The node's slot (its entry list), from aait_walk().
 * @param arg
 *   The PROFILE_DATA_T accumulator.
 * @return
 *   1 always (the walk goes on).
 */
int range_match_f(void** userData, void* arg); /**< arg: PROFILE_DATA_T * */
/**
 * Combination rule "best entry by priority, then by specificity"
 * (aait_match_f): entries of the accumulator's group qualify, and also global
 * entries (group_id 0 with flag bit 4) when the accumulator's global_flag
 * has its lowest bit set and its group_id is not 0. The best has the
 * smallest priority, then the smallest num_ip; exact ties keep the first.
 *
 * Initialise the accumulator before the walk: all zero, then permit = 0,
 * priority = 255, num_ip = 0xFFFFFFFF, group_id = the group asked for,
 * global_flag = 1 to let global entries count (else 0). After the walk,
 * permit 1 means found and id is the answer; 2 (the best entry excludes) and
 * 0 mean not found.
 *
 * @param userData
 *   The node's slot, from aait_walk().
 * @param arg
 *   The PROFILE_DATA_T accumulator.
 * @return
 *   1 always.
 */
int range_match_group(void** userData, void* arg); /**< arg: PROFILE_DATA_T * */
/**
 * Combination rule "collect every entry" (aait_match_f): an entry with flag
 * bit 2 sets home; entries of the result's group_id, and global entries
 * (flag bit 4) when group_flag is 0, are appended to data (id, idx, dir,
 * permit, priority, flag) while num_data < PROFILE_RES_MAX; further ones are
 * dropped.
 *
 * Initialise the header before the walk: num_data = 0, home = 0,
 * group_flag = 0 (global entries count) or 1, group_id = the group asked
 * for. The data entries need no clearing.
 *
 * @param userData
 *   The node's slot, from aait_walk().
 * @param arg
 *   The PROFILE_RES_T result (about 40 KB: keep it off small stacks).
 * @return
 *   1 always.
 */
int range_match_multiple(void** userData, void* arg); /**< arg: PROFILE_RES_T * */

/**
 * Test whether an address is covered for a group, by range_match_group()
 * with the accumulator initialised as described there and global_flag 0.
 *
 * A large tree (height 8 or more) gets a lookup index of the calling
 * thread's once that thread has walked it about a quarter as many times as
 * it has nodes: that one call allocates (about 50 bytes per range) and takes
 * as long as a tree build; the calls after it allocate nothing. The index
 * is dropped when a node is added to any tree of the process, and freed
 * when the thread ends. Answers are those of the walk in every case.
 *
 * Thread safety: any number of threads may call it at once on trees that no
 * thread is changing.
 *
 * @param ipv4_tree
 *   The IPv4 range tree (4-byte keys).
 * @param ipv6_tree
 *   The IPv6 range tree (16-byte keys).
 * @param ip_flag
 *   0: ip is 4 bytes, looked up in ipv4_tree; 1: 16 bytes in ipv6_tree.
 * @param ip
 *   The address, network byte order.
 * @param group_id
 *   The group.
 * @return
 *   1 when the best entry includes the address, else 0.
 */
int check_range_match(aait_t* ipv4_tree, aait_t* ipv6_tree, int ip_flag, uint8_t* ip,
                      uint32_t group_id);

/**
 * Match a protocol and port against a port criteria list.
 *
 * An entry matches when its protocol is 0 or equal, port lies in
 * [port, port_max], and (entry dir AND (dir OR 4)) is not 0. A matching
 * exclusion ends the scan with 0; a matching inclusion narrows dir to that
 * value and the scan goes on.
 *
 * @param protocol
 *   The record's protocol.
 * @param port
 *   The record's port, host order.
 * @param dir
 *   The direction asked for.
 * @param num
 *   Entries in port_p.
 * @param port_p
 *   The criteria.
 * @return
 *   The last narrowed direction bits when some entry matched, 0 when none
 *   did or an exclusion matched.
 */
int compare_port(uint8_t protocol, uint16_t port, int dir, int num, PORT_T* port_p);
/**
 * Match a two-letter location against a location criteria list.
 *
 * The first entry with the same code (two bytes) and a direction in (dir OR
 * 4) decides: its dir ORed into the result for an inclusion, 0 for an
 * exclusion. An exclusion of another code ORs its dir into the result (an
 * entry that excludes one country matches every other).
 *
 * @param loc
 *   Two characters (no terminator needed).
 * @param dir
 *   The direction asked for.
 * @param num
 *   Entries in loc_p.
 * @param loc_p
 *   The criteria.
 * @return
 *   Matched direction bits, 0 for none.
 */
int compare_loc(const char* loc, int dir, int num, LOC_T* loc_p);
/**
 * Match an AS number against an id criteria list (the rule of
 * compare_loc(), with id equality instead of the code).
 *
 * @param as_num
 *   The AS number.
 * @param dir
 *   The direction asked for.
 * @param num
 *   Entries in as_p.
 * @param as_p
 *   The criteria.
 * @return
 *   Matched direction bits, 0 for none.
 */
int compare_as(int as_num, int dir, int num, ID_T* as_p);
/**
 * Match a router interface against an interface criteria list: an entry
 * matches on equal router_id and an ifindex of 0 or equal; its dir is ORed
 * in, and the scan ends once the bits meet (dir OR 4). No exclusions.
 *
 * @param router_id
 *   The router.
 * @param ifindex
 *   The interface.
 * @param dir
 *   The direction asked for.
 * @param num
 *   Entries in intf_p.
 * @param intf_p
 *   The criteria.
 * @return
 *   The accumulated direction bits (possibly non-zero without the wanted
 *   direction).
 */
int compare_intf(uint32_t router_id, uint32_t ifindex, int dir, int num, INTERFACE_T* intf_p);
/**
 * Match VLAN ids against a VLAN criteria list: an entry with dir 1 tests
 * src_vlan, one with dir 2 tests dst_vlan, against [port, port_max];
 * permissions are not consulted.
 *
 * @param src_vlan
 *   The source VLAN.
 * @param dst_vlan
 *   The destination VLAN.
 * @param num
 *   Entries in vlan_p.
 * @param vlan_p
 *   The criteria.
 * @return
 *   0 when some entry matches, 1 when none does (also for num 0).
 */
int compare_vlan(uint16_t src_vlan, uint16_t dst_vlan, int num, PORT_T* vlan_p);
/**
 * Order two addresses numerically.
 *
 * @param ip_flag
 *   0: 4-byte IPv4 addresses; 1: 16-byte IPv6 addresses.
 * @param data1
 *   First address, network byte order; no alignment needed.
 * @param data2
 *   Second address.
 * @return
 *   1 when data1 is greater, -1 when smaller, 0 when equal.
 */
int compare_ip(int ip_flag, const void* data1, const void* data2);
/**
 * Test whether an address is usable.
 *
 * @param ip_flag
 *   0: 4-byte IPv4; 1: 16-byte IPv6.
 * @param ip
 *   The address.
 * @return
 *   IPv4: 1 unless 0.0.0.0. IPv6: 0 for every address of 0::/8 that is not
 *   IPv4-mapped (::1 included) and for ::, else 1.
 */
int non_empty_ip(int ip_flag, const uint8_t* ip);

#ifdef __cplusplus
}
#endif

#endif
