/**
 * @file request.h
 * Report requests: the REQUEST_T record, its extend area of tagged values,
 * and the parser that fills a request from a command-line style argument
 * vector, so that every report program accepts the same options.
 *
 * Ownership: the caller owns the request, its argument texts (which the
 * parser cuts in place) and the memory stack whose trees the request's
 * address criteria live in.
 *
 * Thread safety: none inside. The option scanner's state is process-wide,
 * so parse_request() must not run in two threads at once; the other
 * functions work only on the request and the memory stack passed with it.
 */
#ifndef VELKOR_REQUEST_H
#define VELKOR_REQUEST_H

#include <time.h>

#include "aait.h"
#include "common_inline.h"
#include "common_types.h"
#include "ranges.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Request tags: what an extend entry holds; also the long options' values. */
enum {
    REQ_TAG_IP = 1,
    REQ_TAG_NAT_IP = 2,
    REQ_TAG_KEYWORD = 4,
    REQ_TAG_USER,
    REQ_TAG_HOST,
    REQ_TAG_SRC_INTF,
    REQ_TAG_DST_INTF,
    REQ_TAG_EITHER_INTF,
    REQ_TAG_PATH,
    REQ_TAG_APP,
    REQ_TAG_STATION,
    REQ_TAG_MAIL_FROM,
    REQ_TAG_MAIL_TO,
    REQ_TAG_AGENT,
    REQ_TAG_CATEGORY,
    REQ_TAG_STATUS,
    REQ_TAG_POLICY,
    REQ_TAG_SESSION_ID,
    REQ_TAG_PARAMETER,
    REQ_TAG_EVENT_TYPE,
    REQ_TAG_EXT1,
    REQ_TAG_EXT2,
    REQ_TAG_EXT3,
    REQ_TAG_EXT4,
    REQ_TAG_EXT5,
    REQ_TAG_EXT6,
    REQ_TAG_EXT7,
    REQ_TAG_EXT8,
    REQ_TAG_EXT9,
    REQ_TAG_EXT10,
    REQ_TAG_EXT11,
    REQ_TAG_EXT12,
    REQ_TAG_EXT13,
    REQ_TAG_EXT14,
    REQ_TAG_EXT15,
    REQ_TAG_EXT16,
    REQ_TAG_EXT17,
    REQ_TAG_EXT18,
    REQ_TAG_EXT19,
    REQ_TAG_EXT20,
    REQ_TAG_SRC_VLAN,
    REQ_TAG_DST_VLAN,
    REQ_TAG_SEVERITY,
    REQ_TAG_SRC_USER,
    REQ_TAG_DST_USER,
    REQ_TAG_EITHER_USER,
    REQ_TAG_AUDIT_USER,
    REQ_TAG_URL,
    REQ_TAG_DEVICE_NAME,
    REQ_TAG_HTTP_METHOD,
    REQ_TAG_RULE_ID,
    REQ_TAG_SRC_ZONE,
    REQ_TAG_DST_ZONE,
    REQ_TAG_EITHER_ZONE,
    REQ_TAG_RESPONSE_CODE,
    REQ_TAG_RSSI,
    REQ_TAG_RISK,
    REQ_TAG_RAWDATA,
    REQ_TAG_REPUTATION_CATEGORY,
    REQ_TAG_FILTER,
    REQ_TAG_EVENT_ID,
    REQ_TAG_TIME_RANGE,
    REQ_TAG_PROTOCOL,
    REQ_TAG_MAC,
    REQ_TAG_SSID,
    REQ_TAG_EMPTY_EVENT,
    REQ_TAG_SRC_AS,
    REQ_TAG_DST_AS,
    REQ_TAG_EITHER_AS,
    REQ_TAG_MPLS_LABEL,
    REQ_TAG_TCP_FLAGS,
    REQ_TAG_FULL_MATCH,
    REQ_TAG_WORK_DAY,
    REQ_TAG_VAL_OP,
    REQ_TAG_TOPNXTOPN,
    REQ_TAG_EXCLUDE_EMPTY,
    REQ_TAG_AUDIT_ID,
    REQ_TAG_MATCH_REPUTATION,
    REQ_TAG_MATCH_BLACKLIST,
    REQ_TAG_KEYWORD_TOPN,
    REQ_TAG_OUTPUT_RAWDATA,
    REQ_TAG_REPUTATION_SCORE,
    REQ_TAG_NAT_IPOPT,
    REQ_TAG_NAT_SRC_IP,
    REQ_TAG_NAT_DST_IP,
    REQ_TAG_NAT_SRC_IP_SEG,
    REQ_TAG_NAT_DST_IP_SEG,
    REQ_TAG_IP_VERSION,
    REQ_TAG_MATCH_LOG_TIME,
    REQ_TAG_DPI,
    REQ_TAG_DPI_CATEGORY
};
VK_STATIC_ASSERT(REQ_TAG_EXT1 == 22 && REQ_TAG_EXT20 == 41, "request tags");
VK_STATIC_ASSERT(REQ_TAG_EITHER_ZONE == 55 && REQ_TAG_FILTER == 61, "request tags");
VK_STATIC_ASSERT(REQ_TAG_KEYWORD_TOPN == 81 && REQ_TAG_DPI_CATEGORY == 92, "request tags");

/** Extend area limits: entries, and bytes of values (one byte of v unused). */
#define REQ_EXT_MAX_ENTRIES 32
#define REQ_EXT_MAX_LEN 4095 /**< bytes of v the entries may use */
/** Longest decoded "^BASE64^" value. */
#define REQ_BASE64_MAX 1023

/** One daily window, minutes after midnight. */
typedef struct {
    uint32_t start_minute; /**< first minute of the window */
    uint32_t end_minute;   /**< last minute of the window */
} TIME_RANGE_T;
VK_STATIC_ASSERT(sizeof(TIME_RANGE_T) == 8, "TIME_RANGE_T layout");

/** Command header passed along with a request; the parser writes only code. */
typedef struct {
    uint32_t version;  /**< the exchanging programs' */
    uint16_t code;     /**< set by -z */
    uint16_t per;      /**< the exchanging programs' */
    uint64_t seq_id;   /**< the exchanging programs' */
    uint64_t cmd_time; /**< the exchanging programs' */
    uint64_t count;    /**< the exchanging programs' */
    uint32_t num_res;  /**< the exchanging programs' */
    uint32_t data_len; /**< the exchanging programs' */
} CMD_HEADER_T;
VK_STATIC_ASSERT(sizeof(CMD_HEADER_T) == 40, "CMD_HEADER_T layout");
VK_STATIC_ASSERT(offsetof(CMD_HEADER_T, version) == 0, "CMD_HEADER_T.version");
VK_STATIC_ASSERT(offsetof(CMD_HEADER_T, code) == 4, "CMD_HEADER_T.code");
VK_STATIC_ASSERT(offsetof(CMD_HEADER_T, per) == 6, "CMD_HEADER_T.per");
VK_STATIC_ASSERT(offsetof(CMD_HEADER_T, seq_id) == 8, "CMD_HEADER_T.seq_id");
VK_STATIC_ASSERT(offsetof(CMD_HEADER_T, cmd_time) == 16, "CMD_HEADER_T.cmd_time");
VK_STATIC_ASSERT(offsetof(CMD_HEADER_T, count) == 24, "CMD_HEADER_T.count");
VK_STATIC_ASSERT(offsetof(CMD_HEADER_T, num_res) == 32, "CMD_HEADER_T.num_res");
VK_STATIC_ASSERT(offsetof(CMD_HEADER_T, data_len) == 36, "CMD_HEADER_T.data_len");

VK_STATIC_ASSERT(sizeof(time_t) == 8, "time_t is a 64-bit count of seconds");

/** A report request: a packed record of 44916 bytes. Fields the parser never
 * writes belong to the program that executes the request. The record is
 * 4-byte aligned so that its 32-bit lists (all at multiples of 4) can be
 * handed to the list parsers as plain arrays. */
#pragma pack(push, 1)
typedef struct __attribute__((aligned(4))) {
    /** Request sequence id; -q; option filter_id sets it to the current time in microseconds. */
    uint64_t seq_id;
    /** Left to the program that executes the request. */
    uint32_t req_idx;
    /** Left to the program that executes the request. */
    int32_t seq_no;
    /** Left to the program that executes the request. */
    uint64_t criteria;
    /** Set by -t. */
    uint16_t data_type;
    /** Request kind: 1 = "new", 2 = "sub", 3 = "all"; -e, option topnxtopn. */
    uint8_t type;
    /** Set by -f. */
    uint8_t graph_type;
    /** Left to the program that executes the request. */
    uint8_t keyword_type;
    /** Left to the program that executes the request. */
    uint8_t work_flag;
    /** 1 after -i. */
    uint8_t has_event;
    /** Left to the program that executes the request. */
    uint8_t status;
    /** Set by -p (usage text: 1 = permit, 2 = blocked). */
    uint8_t permission;
    /** Direction mask of the address criteria that contain at least one including entry; -a, -b, -c, -F, -G, -H. */
    uint8_t range_match;
    /** Direction mask of the address criteria given; same options. */
    uint8_t range_dir;
    /** The same two masks for translated (NAT) addresses; the options nat_ipopt, nat_src_ip, nat_dst_ip, nat_src_ip_seg, nat_dst_ip_seg. */
    uint8_t nat_range_match;
    /** The same two masks for translated (NAT) addresses; the options nat_ipopt, nat_src_ip, nat_dst_ip, nat_src_ip_seg, nat_dst_ip_seg. */
    uint8_t nat_range_dir;
    /** Direction masks of the location, port (and port segment), interface, user and zone criteria. */
    uint8_t loc_dir;
    /** Direction masks of the location, port (and port segment), interface, user and zone criteria. */
    uint8_t port_dir;
    /** Direction masks of the location, port (and port segment), interface, user and zone criteria. */
    uint8_t intf_dir;
    /** Direction masks of the location, port (and port segment), interface, user and zone criteria. */
    uint8_t user_dir;
    /** Direction masks of the location, port (and port segment), interface, user and zone criteria. */
    uint8_t zone_dir;
    /** Entries in audit_id. */
    uint8_t num_audit_id;
    /** 1 = match against reputation data; options match_reputation, reputation_category, reputation_score. */
    uint8_t match_reputation;
    /** 1 = ascending, 2 = descending; -m. */
    uint8_t order;
    /** Set by -l. */
    uint8_t order_field;
    /** Comparison operator codes for the packet and byte thresholds; -U, -X. */
    uint8_t pkts_compare[2];
    /** Comparison operator codes for the packet and byte thresholds; -U, -X. */
    uint8_t bytes_compare[2];
    /** Left to the program that executes the request. */
    uint8_t interval;
    /** Left to the program that executes the request. */
    uint8_t send_wday;
    /** Entries in as_list, direction mask of AS criteria. */
    uint8_t num_as;
    /** Entries in as_list, direction mask of AS criteria. */
    uint8_t as_dir;
    /** 1 after -Z. */
    uint8_t rtt_flag;
    /** TCP flag value and the mask of flag bits compared; option tcp_flags. */
    uint8_t tcp_flags;
    /** TCP flag value and the mask of flag bits compared; option tcp_flags. */
    uint8_t tcp_mask;
    /** Entries in full_match_list. */
    uint8_t num_full_match;
    /** Left to the program that executes the request. */
    uint8_t multiple;
    /** Set by option val_op. */
    uint8_t val_op;
    /** Left to the program that executes the request. */
    uint8_t val_idx;
    /** Left to the program that executes the request. */
    uint8_t count_idx;
    /** 1 after option exclude_empty. */
    uint8_t exclude_empty;
    /** Left to the program that executes the request. */
    uint8_t num_multi_topn;
    /** 1 after option output_rawdata. */
    uint8_t output_rawdata;
    /** Left to the program that executes the request. */
    uint8_t continuous_count;
    /** Left to the program that executes the request. */
    uint8_t continuous_alert;
    /** Left to the program that executes the request. */
    uint8_t reputation_topn;
    /** 1 after option protocol. */
    uint8_t prot_flag;
    /** Left to the program that executes the request. */
    uint8_t q1_month;
    /** Set by option ip_version. */
    uint8_t ip_version;
    /** 1 after option match_log_time. */
    uint8_t match_log_time;
    /** 1 or 2 when a -P or -Q port list was marked as translated ports (leading "N"). */
    uint16_t nat_port;
    /** Interval in minutes; -m when the request kind passed to the parser is 3. */
    uint16_t unit;
    /** Left to the program that executes the request. */
    uint32_t mail_period;
    /** Device group of the request, 0 = all groups; -L. */
    uint32_t group_id;
    /** Set by -Z. */
    uint32_t rtt_min;
    /** Set by -Z. */
    uint32_t rtt_max;
    /** Set by -o. */
    uint32_t offset;
    /** Set by option filter_id. */
    uint32_t filter_id;
    /** Set by option event_id. */
    uint32_t event_id;
    /** Left to the program that executes the request. */
    uint64_t count;
    /** Bit set of keyword positions; option keyword_topn. */
    uint64_t keyword_topn;
    /** Left to the program that executes the request. */
    uint64_t keyword_match_permit;
    /** Left to the program that executes the request. */
    uint64_t full_match_permit;
    /** Left to the program that executes the request. */
    uint64_t full_match;
    /** Entries in dev_list. */
    uint16_t num_dev;
    /** Entries in event_type. */
    uint8_t num_event_type;
    /** Left to the program that executes the request. */
    uint8_t num_keyword;
    /** Entry counts of the lists of the same names (num_range and num_nat_range count the address ranges held in the extend area). */
    uint8_t num_severity;
    /** Entry counts of the lists of the same names (num_range and num_nat_range count the address ranges held in the extend area). */
    uint8_t num_time_range;
    /** Entry counts of the lists of the same names (num_range and num_nat_range count the address ranges held in the extend area). */
    uint8_t num_range;
    /** Entry counts of the lists of the same names (num_range and num_nat_range count the address ranges held in the extend area). */
    uint8_t num_ip_seg;
    /** Entry counts of the lists of the same names (num_range and num_nat_range count the address ranges held in the extend area). */
    uint8_t num_nat_range;
    /** Entry counts of the lists of the same names (num_range and num_nat_range count the address ranges held in the extend area). */
    uint8_t num_nat_ip_seg;
    /** Entry counts of the lists of the same names (num_range and num_nat_range count the address ranges held in the extend area). */
    uint8_t num_loc;
    /** Entry counts of the lists of the same names (num_range and num_nat_range count the address ranges held in the extend area). */
    uint8_t num_port;
    /** Entry counts of the lists of the same names (num_range and num_nat_range count the address ranges held in the extend area). */
    uint8_t num_port_seg;
    /** Entry counts of the lists of the same names (num_range and num_nat_range count the address ranges held in the extend area). */
    uint8_t num_protocol;
    /** Left to the program that executes the request. */
    uint8_t num_intf;
    /** Entries in agg_field, show_val, vlan, mpls_list. */
    uint8_t num_agg;
    /** Entries in agg_field, show_val, vlan, mpls_list. */
    uint8_t num_val;
    /** Entries in agg_field, show_val, vlan, mpls_list. */
    uint8_t num_vlan;
    /** Entries in agg_field, show_val, vlan, mpls_list. */
    uint8_t num_mpls;
    /** Left to the program that executes the request. */
    uint8_t agg_mail_to;
    /** 1 after option empty_event. */
    uint8_t empty_event;
    /** Left to the program that executes the request. */
    uint8_t agg_loc;
    /** Reputation score window; option reputation_score. */
    uint8_t match_score;
    /** Reputation score window; option reputation_score. */
    uint8_t min_score;
    /** Reputation score window; option reputation_score. */
    uint8_t max_score;
    /** Left to the executing program (no option writes it). */
    uint8_t topnxtopn;
    /** Top-N count; -n. */
    uint16_t num_topn;
    /** Number of records to return; -n when the request kind passed to the parser is 2. */
    uint32_t num_res;
    /** Packet and byte thresholds; -V, -Y. */
    uint32_t pkts[2];
    /** Packet and byte thresholds; -V, -Y. */
    uint32_t bytes[2];
    /** Left to the program that executes the request. */
    uint32_t start_minute;
    /** Left to the program that executes the request. */
    uint32_t end_minute;
    /** Set by option work_day. */
    char work_day[8];
    /** Set by options audit_id, protocol. */
    uint32_t audit_id[8];
    /** Set by options audit_id, protocol. */
    uint32_t protocol[8];
    /** Entries in dpi, dpi_category. */
    uint8_t num_dpi;
    /** Entries in dpi, dpi_category. */
    uint8_t num_dpi_category;
    /** Set by option match_blacklist. */
    uint8_t match_blacklist;
    /** Reserved. */
    uint8_t pad[5];
    /** Application and application-category numbers; options dpi, dpi_category. */
    uint32_t dpi[8];
    /** Application and application-category numbers; options dpi, dpi_category. */
    uint32_t dpi_category[8];
    /** Set by option full_match; -g. */
    uint32_t full_match_list[16];
    /** Set by option full_match; -g. */
    uint32_t agg_field[16];
    /** Set by -M. */
    uint32_t show_val[6];
    /** Left to the program that executes the request. */
    uint32_t multi_num_topn[16];
    /** Left to the program that executes the request. */
    uint8_t multi_num_agg[16];
    /** Left to the program that executes the request. */
    uint8_t multi_num_val[16];
    /** Left to the program that executes the request. */
    uint32_t multi_agg_field[16][16];
    /** Left to the program that executes the request. */
    uint32_t multi_show_val[16][6];
    /** Left to the program that executes the request. */
    uint32_t multi_order_field[16];
    /** Device ids; -d. */
    uint32_t dev_list[8192];
    /** Left to the program that executes the request. */
    INTERFACE_T flow_intf[32];
    /** Event-type letters; -T. */
    char event_type[16];
    /** Set by -s. */
    uint32_t severity[16];
    /** Address segment ids; -F, -G, -H, options nat_src_ip_seg, nat_dst_ip_seg. */
    ID_T ip_seg[64];
    /** Address segment ids; -F, -G, -H, options nat_src_ip_seg, nat_dst_ip_seg. */
    ID_T nat_ip_seg[64];
    /** Port segment ids; -u, -v, -w. */
    ID_T port_seg[32];
    /** AS numbers, MPLS labels. */
    ID_T as_list[16];
    /** AS numbers, MPLS labels. */
    ID_T mpls_list[16];
    /** Two-letter locations; -A, -B, -E. */
    LOC_T loc[16];
    /** Set by -P, -Q, -R. */
    PORT_T port[32];
    /** VLAN id ranges; options src_vlan, dst_vlan. */
    PORT_T vlan[16];
    /** One lower/upper bound pair; -j. */
    PORT_T bpp;
    /** Left to the program that executes the request. */
    INTF_T intf[32];
    /** Daily windows; option time_range. */
    TIME_RANGE_T time_range[8];
    /** Interface text of -I (and -K) and -J. */
    char src_intf[512];
    /** Interface text of -I (and -K) and -J. */
    char dst_intf[512];
    /** Set by -S. */
    char session_id[40];
    /** Set by option mac. */
    char mac[32];
    /** Set by option ssid. */
    char ssid[64];
    /** Query window; -x, -y, widened by option match_log_time. */
    time_t start_time;
    /** Query window; -x, -y, widened by option match_log_time. */
    time_t end_time;
    /** The window as given, kept by option match_log_time. */
    time_t log_start_time;
    /** The window as given, kept by option match_log_time. */
    time_t log_end_time;
    /** Left to the program that executes the request. */
    time_t query_time;
    /** Entries in the extend area. */
    uint32_t num_ext;
    /** Bytes of v in use. */
    uint32_t ext_len;
    /** Request tag of each extend entry. */
    uint16_t t[32];
    /** Offset in v where each entry's value begins. */
    uint16_t o[32];
    /** The entries' values, back to back. */
    char v[4096];
    /** Left to the program that executes the request. */
    uint32_t record_count;
    /** Left to the program that executes the request. */
    uint8_t send_flag;
    /** Left to the program that executes the request. */
    uint16_t filter_val_num;
    /** Left to the program that executes the request. */
    uint8_t filter_val_flag[5];
    /** Left to the program that executes the request. */
    uint8_t filter_val_type[5];
    /** Left to the program that executes the request. */
    uint8_t filter_val_op[5];
    /** Left to the program that executes the request. */
    uint8_t filter_status[5];
    /** Left to the program that executes the request. */
    uint8_t trigger_count[5];
    /** Left to the program that executes the request. */
    float threshold[5][2];
    /** Left to the program that executes the request. */
    float low_bound[5];
    /** Left to the program that executes the request. */
    uint64_t filter_value[5];
    /** Left to the executing program: the memory stack that holds the request's trees. */
    mstack_t* mstack;
    /** Left to the executing program: interval trees of the request's prefixes (filled through get_prefix_arg). */
    aait_t* ipv4_tree;
    /** Left to the executing program: interval trees of the request's prefixes (filled through get_prefix_arg). */
    aait_t* ipv6_tree;
    /** Left to the executing program: interval trees of the request's prefixes (filled through get_prefix_arg). */
    aait_t* nat_ipv4_tree;
    /** Left to the executing program: interval trees of the request's prefixes (filled through get_prefix_arg). */
    aait_t* nat_ipv6_tree;
    /** Left to the executing program: handles of the consumer's pattern matcher. */
    SREGX_T regex_p;
    /** Left to the executing program: handles of the consumer's pattern matcher. */
    SREGX_T regex_full;
    /** Left to the executing program: handle of the consumer's top-N accumulator. */
    TOPN_T topn;
    /** Left to the program that executes the request. */
    TOPN_T filter_topn[16];
    /** Left to the program that executes the request. */
    TOPN_T multi_topn[16];
    /** Left to the program that executes the request. */
    void* agg;
    /** Left to the program that executes the request. */
    uint64_t (*val)[6];
} REQUEST_T;
#pragma pack(pop)
VK_STATIC_ASSERT(sizeof(REQUEST_T) == 44916, "REQUEST_T layout");
#ifdef __cplusplus
VK_STATIC_ASSERT(alignof(REQUEST_T) == 4, "REQUEST_T alignment");
#else
VK_STATIC_ASSERT(_Alignof(REQUEST_T) == 4, "REQUEST_T alignment");
#endif
VK_STATIC_ASSERT(offsetof(REQUEST_T, seq_id) == 0, "REQUEST_T.seq_id");
VK_STATIC_ASSERT(offsetof(REQUEST_T, req_idx) == 8, "REQUEST_T.req_idx");
VK_STATIC_ASSERT(offsetof(REQUEST_T, seq_no) == 12, "REQUEST_T.seq_no");
VK_STATIC_ASSERT(offsetof(REQUEST_T, criteria) == 16, "REQUEST_T.criteria");
VK_STATIC_ASSERT(offsetof(REQUEST_T, data_type) == 24, "REQUEST_T.data_type");
VK_STATIC_ASSERT(offsetof(REQUEST_T, type) == 26, "REQUEST_T.type");
VK_STATIC_ASSERT(offsetof(REQUEST_T, graph_type) == 27, "REQUEST_T.graph_type");
VK_STATIC_ASSERT(offsetof(REQUEST_T, keyword_type) == 28, "REQUEST_T.keyword_type");
VK_STATIC_ASSERT(offsetof(REQUEST_T, work_flag) == 29, "REQUEST_T.work_flag");
VK_STATIC_ASSERT(offsetof(REQUEST_T, has_event) == 30, "REQUEST_T.has_event");
VK_STATIC_ASSERT(offsetof(REQUEST_T, status) == 31, "REQUEST_T.status");
VK_STATIC_ASSERT(offsetof(REQUEST_T, permission) == 32, "REQUEST_T.permission");
VK_STATIC_ASSERT(offsetof(REQUEST_T, range_match) == 33, "REQUEST_T.range_match");
VK_STATIC_ASSERT(offsetof(REQUEST_T, range_dir) == 34, "REQUEST_T.range_dir");
VK_STATIC_ASSERT(offsetof(REQUEST_T, nat_range_match) == 35, "REQUEST_T.nat_range_match");
VK_STATIC_ASSERT(offsetof(REQUEST_T, nat_range_dir) == 36, "REQUEST_T.nat_range_dir");
VK_STATIC_ASSERT(offsetof(REQUEST_T, loc_dir) == 37, "REQUEST_T.loc_dir");
VK_STATIC_ASSERT(offsetof(REQUEST_T, port_dir) == 38, "REQUEST_T.port_dir");
VK_STATIC_ASSERT(offsetof(REQUEST_T, intf_dir) == 39, "REQUEST_T.intf_dir");
VK_STATIC_ASSERT(offsetof(REQUEST_T, user_dir) == 40, "REQUEST_T.user_dir");
VK_STATIC_ASSERT(offsetof(REQUEST_T, zone_dir) == 41, "REQUEST_T.zone_dir");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_audit_id) == 42, "REQUEST_T.num_audit_id");
VK_STATIC_ASSERT(offsetof(REQUEST_T, match_reputation) == 43, "REQUEST_T.match_reputation");
VK_STATIC_ASSERT(offsetof(REQUEST_T, order) == 44, "REQUEST_T.order");
VK_STATIC_ASSERT(offsetof(REQUEST_T, order_field) == 45, "REQUEST_T.order_field");
VK_STATIC_ASSERT(offsetof(REQUEST_T, pkts_compare) == 46, "REQUEST_T.pkts_compare");
VK_STATIC_ASSERT(offsetof(REQUEST_T, bytes_compare) == 48, "REQUEST_T.bytes_compare");
VK_STATIC_ASSERT(offsetof(REQUEST_T, interval) == 50, "REQUEST_T.interval");
VK_STATIC_ASSERT(offsetof(REQUEST_T, send_wday) == 51, "REQUEST_T.send_wday");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_as) == 52, "REQUEST_T.num_as");
VK_STATIC_ASSERT(offsetof(REQUEST_T, as_dir) == 53, "REQUEST_T.as_dir");
VK_STATIC_ASSERT(offsetof(REQUEST_T, rtt_flag) == 54, "REQUEST_T.rtt_flag");
VK_STATIC_ASSERT(offsetof(REQUEST_T, tcp_flags) == 55, "REQUEST_T.tcp_flags");
VK_STATIC_ASSERT(offsetof(REQUEST_T, tcp_mask) == 56, "REQUEST_T.tcp_mask");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_full_match) == 57, "REQUEST_T.num_full_match");
VK_STATIC_ASSERT(offsetof(REQUEST_T, multiple) == 58, "REQUEST_T.multiple");
VK_STATIC_ASSERT(offsetof(REQUEST_T, val_op) == 59, "REQUEST_T.val_op");
VK_STATIC_ASSERT(offsetof(REQUEST_T, val_idx) == 60, "REQUEST_T.val_idx");
VK_STATIC_ASSERT(offsetof(REQUEST_T, count_idx) == 61, "REQUEST_T.count_idx");
VK_STATIC_ASSERT(offsetof(REQUEST_T, exclude_empty) == 62, "REQUEST_T.exclude_empty");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_multi_topn) == 63, "REQUEST_T.num_multi_topn");
VK_STATIC_ASSERT(offsetof(REQUEST_T, output_rawdata) == 64, "REQUEST_T.output_rawdata");
VK_STATIC_ASSERT(offsetof(REQUEST_T, continuous_count) == 65, "REQUEST_T.continuous_count");
VK_STATIC_ASSERT(offsetof(REQUEST_T, continuous_alert) == 66, "REQUEST_T.continuous_alert");
VK_STATIC_ASSERT(offsetof(REQUEST_T, reputation_topn) == 67, "REQUEST_T.reputation_topn");
VK_STATIC_ASSERT(offsetof(REQUEST_T, prot_flag) == 68, "REQUEST_T.prot_flag");
VK_STATIC_ASSERT(offsetof(REQUEST_T, q1_month) == 69, "REQUEST_T.q1_month");
VK_STATIC_ASSERT(offsetof(REQUEST_T, ip_version) == 70, "REQUEST_T.ip_version");
VK_STATIC_ASSERT(offsetof(REQUEST_T, match_log_time) == 71, "REQUEST_T.match_log_time");
VK_STATIC_ASSERT(offsetof(REQUEST_T, nat_port) == 72, "REQUEST_T.nat_port");
VK_STATIC_ASSERT(offsetof(REQUEST_T, unit) == 74, "REQUEST_T.unit");
VK_STATIC_ASSERT(offsetof(REQUEST_T, mail_period) == 76, "REQUEST_T.mail_period");
VK_STATIC_ASSERT(offsetof(REQUEST_T, group_id) == 80, "REQUEST_T.group_id");
VK_STATIC_ASSERT(offsetof(REQUEST_T, rtt_min) == 84, "REQUEST_T.rtt_min");
VK_STATIC_ASSERT(offsetof(REQUEST_T, rtt_max) == 88, "REQUEST_T.rtt_max");
VK_STATIC_ASSERT(offsetof(REQUEST_T, offset) == 92, "REQUEST_T.offset");
VK_STATIC_ASSERT(offsetof(REQUEST_T, filter_id) == 96, "REQUEST_T.filter_id");
VK_STATIC_ASSERT(offsetof(REQUEST_T, event_id) == 100, "REQUEST_T.event_id");
VK_STATIC_ASSERT(offsetof(REQUEST_T, count) == 104, "REQUEST_T.count");
VK_STATIC_ASSERT(offsetof(REQUEST_T, keyword_topn) == 112, "REQUEST_T.keyword_topn");
VK_STATIC_ASSERT(offsetof(REQUEST_T, keyword_match_permit) == 120,
                 "REQUEST_T.keyword_match_permit");
VK_STATIC_ASSERT(offsetof(REQUEST_T, full_match_permit) == 128, "REQUEST_T.full_match_permit");
VK_STATIC_ASSERT(offsetof(REQUEST_T, full_match) == 136, "REQUEST_T.full_match");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_dev) == 144, "REQUEST_T.num_dev");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_event_type) == 146, "REQUEST_T.num_event_type");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_keyword) == 147, "REQUEST_T.num_keyword");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_severity) == 148, "REQUEST_T.num_severity");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_time_range) == 149, "REQUEST_T.num_time_range");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_range) == 150, "REQUEST_T.num_range");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_ip_seg) == 151, "REQUEST_T.num_ip_seg");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_nat_range) == 152, "REQUEST_T.num_nat_range");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_nat_ip_seg) == 153, "REQUEST_T.num_nat_ip_seg");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_loc) == 154, "REQUEST_T.num_loc");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_port) == 155, "REQUEST_T.num_port");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_port_seg) == 156, "REQUEST_T.num_port_seg");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_protocol) == 157, "REQUEST_T.num_protocol");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_intf) == 158, "REQUEST_T.num_intf");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_agg) == 159, "REQUEST_T.num_agg");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_val) == 160, "REQUEST_T.num_val");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_vlan) == 161, "REQUEST_T.num_vlan");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_mpls) == 162, "REQUEST_T.num_mpls");
VK_STATIC_ASSERT(offsetof(REQUEST_T, agg_mail_to) == 163, "REQUEST_T.agg_mail_to");
VK_STATIC_ASSERT(offsetof(REQUEST_T, empty_event) == 164, "REQUEST_T.empty_event");
VK_STATIC_ASSERT(offsetof(REQUEST_T, agg_loc) == 165, "REQUEST_T.agg_loc");
VK_STATIC_ASSERT(offsetof(REQUEST_T, match_score) == 166, "REQUEST_T.match_score");
VK_STATIC_ASSERT(offsetof(REQUEST_T, min_score) == 167, "REQUEST_T.min_score");
VK_STATIC_ASSERT(offsetof(REQUEST_T, max_score) == 168, "REQUEST_T.max_score");
VK_STATIC_ASSERT(offsetof(REQUEST_T, topnxtopn) == 169, "REQUEST_T.topnxtopn");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_topn) == 170, "REQUEST_T.num_topn");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_res) == 172, "REQUEST_T.num_res");
VK_STATIC_ASSERT(offsetof(REQUEST_T, pkts) == 176, "REQUEST_T.pkts");
VK_STATIC_ASSERT(offsetof(REQUEST_T, bytes) == 184, "REQUEST_T.bytes");
VK_STATIC_ASSERT(offsetof(REQUEST_T, start_minute) == 192, "REQUEST_T.start_minute");
VK_STATIC_ASSERT(offsetof(REQUEST_T, end_minute) == 196, "REQUEST_T.end_minute");
VK_STATIC_ASSERT(offsetof(REQUEST_T, work_day) == 200, "REQUEST_T.work_day");
VK_STATIC_ASSERT(offsetof(REQUEST_T, audit_id) == 208, "REQUEST_T.audit_id");
VK_STATIC_ASSERT(offsetof(REQUEST_T, protocol) == 240, "REQUEST_T.protocol");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_dpi) == 272, "REQUEST_T.num_dpi");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_dpi_category) == 273, "REQUEST_T.num_dpi_category");
VK_STATIC_ASSERT(offsetof(REQUEST_T, match_blacklist) == 274, "REQUEST_T.match_blacklist");
VK_STATIC_ASSERT(offsetof(REQUEST_T, pad) == 275, "REQUEST_T.pad");
VK_STATIC_ASSERT(offsetof(REQUEST_T, dpi) == 280, "REQUEST_T.dpi");
VK_STATIC_ASSERT(offsetof(REQUEST_T, dpi_category) == 312, "REQUEST_T.dpi_category");
VK_STATIC_ASSERT(offsetof(REQUEST_T, full_match_list) == 344, "REQUEST_T.full_match_list");
VK_STATIC_ASSERT(offsetof(REQUEST_T, agg_field) == 408, "REQUEST_T.agg_field");
VK_STATIC_ASSERT(offsetof(REQUEST_T, show_val) == 472, "REQUEST_T.show_val");
VK_STATIC_ASSERT(offsetof(REQUEST_T, multi_num_topn) == 496, "REQUEST_T.multi_num_topn");
VK_STATIC_ASSERT(offsetof(REQUEST_T, multi_num_agg) == 560, "REQUEST_T.multi_num_agg");
VK_STATIC_ASSERT(offsetof(REQUEST_T, multi_num_val) == 576, "REQUEST_T.multi_num_val");
VK_STATIC_ASSERT(offsetof(REQUEST_T, multi_agg_field) == 592, "REQUEST_T.multi_agg_field");
VK_STATIC_ASSERT(offsetof(REQUEST_T, multi_show_val) == 1616, "REQUEST_T.multi_show_val");
VK_STATIC_ASSERT(offsetof(REQUEST_T, multi_order_field) == 2000, "REQUEST_T.multi_order_field");
VK_STATIC_ASSERT(offsetof(REQUEST_T, dev_list) == 2064, "REQUEST_T.dev_list");
VK_STATIC_ASSERT(offsetof(REQUEST_T, flow_intf) == 34832, "REQUEST_T.flow_intf");
VK_STATIC_ASSERT(offsetof(REQUEST_T, event_type) == 35344, "REQUEST_T.event_type");
VK_STATIC_ASSERT(offsetof(REQUEST_T, severity) == 35360, "REQUEST_T.severity");
VK_STATIC_ASSERT(offsetof(REQUEST_T, ip_seg) == 35424, "REQUEST_T.ip_seg");
VK_STATIC_ASSERT(offsetof(REQUEST_T, nat_ip_seg) == 35936, "REQUEST_T.nat_ip_seg");
VK_STATIC_ASSERT(offsetof(REQUEST_T, port_seg) == 36448, "REQUEST_T.port_seg");
VK_STATIC_ASSERT(offsetof(REQUEST_T, as_list) == 36704, "REQUEST_T.as_list");
VK_STATIC_ASSERT(offsetof(REQUEST_T, mpls_list) == 36832, "REQUEST_T.mpls_list");
VK_STATIC_ASSERT(offsetof(REQUEST_T, loc) == 36960, "REQUEST_T.loc");
VK_STATIC_ASSERT(offsetof(REQUEST_T, port) == 37024, "REQUEST_T.port");
VK_STATIC_ASSERT(offsetof(REQUEST_T, vlan) == 37280, "REQUEST_T.vlan");
VK_STATIC_ASSERT(offsetof(REQUEST_T, bpp) == 37408, "REQUEST_T.bpp");
VK_STATIC_ASSERT(offsetof(REQUEST_T, intf) == 37416, "REQUEST_T.intf");
VK_STATIC_ASSERT(offsetof(REQUEST_T, time_range) == 38952, "REQUEST_T.time_range");
VK_STATIC_ASSERT(offsetof(REQUEST_T, src_intf) == 39016, "REQUEST_T.src_intf");
VK_STATIC_ASSERT(offsetof(REQUEST_T, dst_intf) == 39528, "REQUEST_T.dst_intf");
VK_STATIC_ASSERT(offsetof(REQUEST_T, session_id) == 40040, "REQUEST_T.session_id");
VK_STATIC_ASSERT(offsetof(REQUEST_T, mac) == 40080, "REQUEST_T.mac");
VK_STATIC_ASSERT(offsetof(REQUEST_T, ssid) == 40112, "REQUEST_T.ssid");
VK_STATIC_ASSERT(offsetof(REQUEST_T, start_time) == 40176, "REQUEST_T.start_time");
VK_STATIC_ASSERT(offsetof(REQUEST_T, end_time) == 40184, "REQUEST_T.end_time");
VK_STATIC_ASSERT(offsetof(REQUEST_T, log_start_time) == 40192, "REQUEST_T.log_start_time");
VK_STATIC_ASSERT(offsetof(REQUEST_T, log_end_time) == 40200, "REQUEST_T.log_end_time");
VK_STATIC_ASSERT(offsetof(REQUEST_T, query_time) == 40208, "REQUEST_T.query_time");
VK_STATIC_ASSERT(offsetof(REQUEST_T, num_ext) == 40216, "REQUEST_T.num_ext");
VK_STATIC_ASSERT(offsetof(REQUEST_T, ext_len) == 40220, "REQUEST_T.ext_len");
VK_STATIC_ASSERT(offsetof(REQUEST_T, t) == 40224, "REQUEST_T.t");
VK_STATIC_ASSERT(offsetof(REQUEST_T, o) == 40288, "REQUEST_T.o");
VK_STATIC_ASSERT(offsetof(REQUEST_T, v) == 40352, "REQUEST_T.v");
VK_STATIC_ASSERT(offsetof(REQUEST_T, record_count) == 44448, "REQUEST_T.record_count");
VK_STATIC_ASSERT(offsetof(REQUEST_T, send_flag) == 44452, "REQUEST_T.send_flag");
VK_STATIC_ASSERT(offsetof(REQUEST_T, filter_val_num) == 44453, "REQUEST_T.filter_val_num");
VK_STATIC_ASSERT(offsetof(REQUEST_T, filter_val_flag) == 44455, "REQUEST_T.filter_val_flag");
VK_STATIC_ASSERT(offsetof(REQUEST_T, filter_val_type) == 44460, "REQUEST_T.filter_val_type");
VK_STATIC_ASSERT(offsetof(REQUEST_T, filter_val_op) == 44465, "REQUEST_T.filter_val_op");
VK_STATIC_ASSERT(offsetof(REQUEST_T, filter_status) == 44470, "REQUEST_T.filter_status");
VK_STATIC_ASSERT(offsetof(REQUEST_T, trigger_count) == 44475, "REQUEST_T.trigger_count");
VK_STATIC_ASSERT(offsetof(REQUEST_T, threshold) == 44480, "REQUEST_T.threshold");
VK_STATIC_ASSERT(offsetof(REQUEST_T, low_bound) == 44520, "REQUEST_T.low_bound");
VK_STATIC_ASSERT(offsetof(REQUEST_T, filter_value) == 44540, "REQUEST_T.filter_value");
VK_STATIC_ASSERT(offsetof(REQUEST_T, mstack) == 44580, "REQUEST_T.mstack");
VK_STATIC_ASSERT(offsetof(REQUEST_T, ipv4_tree) == 44588, "REQUEST_T.ipv4_tree");
VK_STATIC_ASSERT(offsetof(REQUEST_T, ipv6_tree) == 44596, "REQUEST_T.ipv6_tree");
VK_STATIC_ASSERT(offsetof(REQUEST_T, nat_ipv4_tree) == 44604, "REQUEST_T.nat_ipv4_tree");
VK_STATIC_ASSERT(offsetof(REQUEST_T, nat_ipv6_tree) == 44612, "REQUEST_T.nat_ipv6_tree");
VK_STATIC_ASSERT(offsetof(REQUEST_T, regex_p) == 44620, "REQUEST_T.regex_p");
VK_STATIC_ASSERT(offsetof(REQUEST_T, regex_full) == 44628, "REQUEST_T.regex_full");
VK_STATIC_ASSERT(offsetof(REQUEST_T, topn) == 44636, "REQUEST_T.topn");
VK_STATIC_ASSERT(offsetof(REQUEST_T, filter_topn) == 44644, "REQUEST_T.filter_topn");
VK_STATIC_ASSERT(offsetof(REQUEST_T, multi_topn) == 44772, "REQUEST_T.multi_topn");
VK_STATIC_ASSERT(offsetof(REQUEST_T, agg) == 44900, "REQUEST_T.agg");
VK_STATIC_ASSERT(offsetof(REQUEST_T, val) == 44908, "REQUEST_T.val");

/**
 * Fill a request (and cmd_header->code, option -z) from an argument vector.
 *
 * Only the fields the options name are written; the caller zeroes the
 * request (and sets the default window) before. Unknown options are reported
 * by the option scanner and ignored. The process-wide getopt scanner is used
 * and not reset here: a second parse in one process resets the scanner first
 * (optind = 0 with the GNU scanner).
 *
 * @param type
 *   The caller's request kind: 2 makes -n set num_res, 3 makes -m an
 *   interval in minutes.
 * @param argc
 *   Number of arguments.
 * @param argv
 *   The arguments; writable, option texts are cut in place.
 * @param cmd_header
 *   Receives the command code of -z.
 * @param req
 *   The request to fill.
 */
void parse_request(int type, int argc, char** argv, CMD_HEADER_T* cmd_header, REQUEST_T* req);

/**
 * Append one extend entry (a tagged value) to a request.
 *
 * A value led by "^BASE64^" is stored decoded (at most 1023 bytes) and
 * terminated; path and user values have doubled backslashes folded. An
 * entry that does not fit (32 entries, 4095 bytes) is refused with a message
 * on standard error and the request is left unchanged.
 *
 * @param req
 *   The request.
 * @param type
 *   The entry's tag (REQ_TAG_*).
 * @param len
 *   Bytes of data.
 * @param data
 *   The value; copied.
 */
void add_request_extend(REQUEST_T* req, int type, int len, void* data);
/**
 * Copy bytes, dropping the second of two backslashes in a row.
 *
 * @param dst
 *   Receives at most len bytes; no terminator is added.
 * @param src
 *   The source bytes.
 * @param len
 *   Bytes of src to copy.
 * @return
 *   The number of bytes written (at most len).
 */
int trim_backslash(char* dst, char* src, int len);
/**
 * Append the daily windows "hh:mm-hh:mm,..." of a text to the request's
 * time_range (8 in all; further windows are dropped).
 *
 * @param req
 *   The request.
 * @param s
 *   Writable text.
 */
void get_time_range(REQUEST_T* req, char* s);
/**
 * Insert the address ranges of a text (one per comma-separated item, IPv6
 * when it holds ":", "!" excludes) into a request's trees.
 *
 * @param req
 *   The request.
 * @param s
 *   Writable text.
 * @param idx
 *   Stored as id and idx of every entry.
 * @param dir
 *   Direction of the entries; ORed into *range_match for an including item.
 * @param ipv4_tree
 *   Address of the IPv4 root.
 * @param ipv6_tree
 *   Address of the IPv6 root.
 * @param mstack
 *   The stack the trees live in.
 * @param range_match
 *   Inclusion mask; may be null.
 */
void get_prefix_arg(REQUEST_T* req, char* s, int idx, int dir, aait_t** ipv4_tree,
                    aait_t** ipv6_tree, mstack_t* mstack, uint8_t* range_match);
/**
 * OR a direction into the request's port_dir and append the port criteria
 * of a text (get_port() syntax; 32 in all).
 *
 * @param req
 *   The request.
 * @param s
 *   Text.
 * @param dir
 *   Direction of the criteria.
 */
void get_port_arg(REQUEST_T* req, char* s, int dir);

#ifdef __cplusplus
}
#endif

#endif
