#ifndef VELKOR_QX_UTIL_H
#define VELKOR_QX_UTIL_H

#include "common_types.h"

#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* operating-system generation */
typedef enum {
    LINUX_VER_UNKNOWN = 0,
    LINUX_VER_MAJOR_FIVE = 1,
    LINUX_VER_MAJOR_ELEVEN = 2
} LINUX_VER_T;

/* The generation of the running kernel, or -1 when uname fails ("uname" error on stderr). */
int qx_get_linux_version(void);
/* Build stamp from /kernel.version, else the last build line of /kernel.changelog; 0 if none. */
u64 qx_get_kernel_version(void);
/* First token (blanks and ':' separate) of the changelog's last line; always 0. */
int qx_get_kernel_version_str(char *version, size_t len);
/* The required kernel build text of the running generation; size must be at least 22. */
void qx_check_kernel_required_str(char *version, int size);
/* The interpreter path of the running generation, cut to str_size - 1 characters. */
void qx_get_python_path(char *python_path, int str_size);
/* end of operating-system generation */

/* version, identity and configuration files */

/* The appliance's role, as stored in its model file; other numbers pass unchanged. */
typedef enum {
    MODEL_UNKNOWN = 0,
    MODEL_BALANCER = 2001,
    MODEL_COLLECTOR = 3001,
    MODEL_COLLECTOR_REPLICA = 3002,
    MODEL_COLLECTOR_SOLR = 3003,
    MODEL_HUB = 4001,
    MODEL_HUB_DB = 4002,
    MODEL_ANALYZER = 5001,
    MODEL_ANALYZER_SOLR = 5002,
    MODEL_SENSOR = 6001,
    MODEL_INSIGHT = 8001,
    MODEL_EX_ANALYZER = 15001
} MODEL_TYPE_T;

/* Module switch bits of qx_get_module. */
#define QX_MODULE_SNMP 0x1
#define QX_MODULE_FLOW 0x2
#define QX_MODULE_SYSLOG 0x4
#define QX_MODULE_ANALYZE 0x8
#define QX_MODULE_SOLR 0x800

/* "version (build time)", or the version alone; -1 when the version file is missing. */
int qx_get_version(char *version, size_t len);
/* The version text alone; -1 when the version file is missing. */
int qx_get_image_version(char *version, size_t len);
/* The first build time as local epoch seconds; 0 when there is none. */
time_t qx_get_image_buildtime(void);
/* The 13-character build time from the first 127 bytes of the version file, or empty. */
void qx_get_buildtime(char *s, int ssize);
/* The host's sequence number; -1 when the file is missing. */
int qx_get_host_seqno(char *seqno, int size);
/* The model number; MODEL_UNKNOWN when no model file exists. */
MODEL_TYPE_T qx_get_model(void);
int qx_get_datacenter(char *datacenter, int size);
int qx_get_nosql_ip(char *ip, int size);
/* Always 0; "127.0.0.1" when the file is missing. */
int qx_get_db_ip(char *ip, int size);
/* Either pointer may be null; the name buffer is written, not cleared. -1 when the file is missing. */
int qx_get_machine_id(int *machine_id, char *machine_name, int size);
/* A virtual address from the file the caller names; -1 when it is missing. */
int qx_get_vip(char *filename, char *ip, int size);
/* The product display name, "Velkor" by default (branding, unit oem). */
void qx_get_product_name(char *name, int len);
/* The enabled-module bits from the web interface's definitions; 0 when missing. */
int qx_get_module(void);
/* end of version, identity and configuration files */

/* network interface and CLI configuration queries */

/* The interface's IPv4 address (ip: at least 16 bytes), or "127.0.0.1"; always 0. */
int qx_get_nic_ip(char *nic, char *ip);
/* The address of bond0 when the CLI configuration has a bond0 interface, else of eth0; always 0. */
int qx_get_host_ip(char *ip, int size);
/* "XX:XX:XX:XX:XX:XX" (mac_len at least 18); -1 when the interface has no hardware address. */
int qx_get_mac(char *nic, char *mac, int mac_len);
/* 0 when the interface is up and running, else -1. */
int qx_get_nic_linkstatus(char *ifname);
/* CLI startup configuration; 0 when a matching line was found, else -1; the
 * buffer always receives an address text (the fallback when none was read). */
int qx_get_cli_ip(char *nic, char *ip, int ip_len);
int qx_get_cli_ipv6(char *nic, char *ip, int ip_len);
int qx_get_cli_vip(char *nic, char *ip, int ip_len);
int qx_get_cli_vipv6(char *nic, char *ip, int ip_len);
int qx_get_cli_vip2(char *vrrp, char *nic, char *ip, int ip_len);
/* Outer and inner VRRP device names into cleared 32-byte buffers (dev2 may be
 * null): 0 all found, -1 one missing, -2 both missing. */
int qx_get_vrrp_dev(char *dev1, char *dev2);
/* The outer VRRP interface's state, 0 when there is none. */
int qx_get_vrrp_state(void);
/* Member port numbers of a bond; -1 when the configuration cannot be read. */
int qx_get_bond_intf(char *bond, int *intf, int *bond_intf_num, int max_bond_intf);
/* 1 when port intf is a member of bond, else 0. */
int qx_check_bond_intf(char *bond, int intf);
/* 0 when the CLI configuration has an interface line for bond, else -1. */
int qx_check_bond(char *bond);
/* Numeric text of the first address of family af (else the last one); -1 when unresolved. */
int qx_getaddrinfo(int af, char *hostname, char *ip, int ip_len);
/* Runs system_call through the shell with its output on a non-blocking pipe
 * that ends with the marker "\t\n.\t\n"; returns the read end or -1. */
int qx_popen(char *system_call, pid_t *pid);
/* Bytes read (0 when nothing is ready); -1 with *eof set at a bare end marker.
 * count must be at least 5 for the marker to be recognised. */
int qx_pread(int fd, void *data, size_t count, int *eof);
/* Kills the child, waits for it and closes fd. */
void qx_pclose(int fd, pid_t pid);
/* end of network interface and CLI configuration queries */

#ifdef __cplusplus
}
#endif

#endif
