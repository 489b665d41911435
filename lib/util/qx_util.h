/**
 * @file qx_util.h
 * Appliance information: the operating-system generation and kernel
 * version, the version, identity and configuration files, network
 * interfaces, the CLI's startup configuration
 * ("/home/syslog/cli/config/cli_autoboot_config") and a command pipe.
 *
 * Text results go into caller buffers, which the reader clears first; they
 * are zero-terminated and cut to the buffer size - 1. Readers return a
 * documented default where one exists instead of failing.
 *
 * Thread safety: the readers open, read and close their files (or sockets)
 * on every call and cache nothing; they may be called from any thread.
 * qx_pread() never blocks: callers poll it until *eof is set. qx_pclose()
 * kills the child even if its command still runs; commands that the shell
 * started on the child's behalf are not killed with it.
 */
#ifndef VELKOR_QX_UTIL_H
#define VELKOR_QX_UTIL_H

#include "common_types.h"

#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Operating-system generation. */
typedef enum {
    LINUX_VER_UNKNOWN = 0,
    LINUX_VER_MAJOR_FIVE = 1,
    LINUX_VER_MAJOR_ELEVEN = 2
} LINUX_VER_T;

/**
 * The operating-system generation of the running kernel (uname release
 * "6.11" / "6.12": LINUX_VER_MAJOR_ELEVEN; "5.5": LINUX_VER_MAJOR_FIVE).
 *
 * @return
 *   A LINUX_VER_T value, or -1 when uname fails ("uname" error on standard
 *   error).
 */
int qx_get_linux_version(void);
/**
 * The kernel build stamp: from /kernel.version, else the last build line of
 * /kernel.changelog.
 *
 * @return
 *   The stamp as a number, 0 when none is found.
 */
u64 qx_get_kernel_version(void);
/**
 * The newest changelog entry's stamp text: the first token (blanks and ':'
 * separate) of /kernel.changelog's last line.
 *
 * @param version
 *   Receives the text (cleared first; empty when there is none).
 * @param len
 *   Room of version.
 * @return
 *   0 always.
 */
int qx_get_kernel_version_str(char* version, size_t len);
/**
 * The kernel build text the running generation requires.
 *
 * @param version
 *   Receives the text.
 * @param size
 *   Room of version; at least 22.
 */
void qx_check_kernel_required_str(char* version, int size);
/**
 * The interpreter path of the running generation.
 *
 * @param python_path
 *   Receives the path, cut to str_size - 1 characters.
 * @param str_size
 *   Room of python_path.
 */
void qx_get_python_path(char* python_path, int str_size);
/* end of operating-system generation */

/* version, identity and configuration files */

/** The appliance's role, as stored in its model file; other numbers pass unchanged. */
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

/** Module switch bits of qx_get_module. */
#define QX_MODULE_SNMP 0x1
#define QX_MODULE_FLOW 0x2    /**< flow collection */
#define QX_MODULE_SYSLOG 0x4  /**< log collection */
#define QX_MODULE_ANALYZE 0x8 /**< analysis */
#define QX_MODULE_SOLR 0x800  /**< search index */

/**
 * The software version from the version file "/home/syslog/signature".
 *
 * @param version
 *   Receives "version (build time)", or the version alone without a build
 *   time.
 * @param len
 *   Room of version.
 * @return
 *   0, or -1 when the version file is missing.
 */
int qx_get_version(char* version, size_t len);
/**
 * The version text alone, from the version file.
 *
 * @param version
 *   Receives the version.
 * @param len
 *   Room of version.
 * @return
 *   0, or -1 when the version file is missing.
 */
int qx_get_image_version(char* version, size_t len);
/**
 * The first build time of the version file.
 *
 * @return
 *   Seconds since the epoch (read as local time), 0 when there is none.
 */
time_t qx_get_image_buildtime(void);
/**
 * The 13-character build time from the first 127 bytes of the version file.
 *
 * @param s
 *   Receives the text, or "" when there is none.
 * @param ssize
 *   Room of s.
 */
void qx_get_buildtime(char* s, int ssize);
/**
 * The host's sequence number ("/home/syslog/config/serial_no.dat").
 *
 * @param seqno
 *   Receives the text.
 * @param size
 *   Room of seqno.
 * @return
 *   0, or -1 when the file is missing.
 */
int qx_get_host_seqno(char* seqno, int size);
/**
 * The appliance's role from its model file ("/home/syslog/config/qx_model.dat",
 * else "/home/syslog/cli/config/qx_model.dat").
 *
 * @return
 *   The model number (numbers outside MODEL_TYPE_T pass unchanged);
 *   MODEL_UNKNOWN when no model file exists.
 */
MODEL_TYPE_T qx_get_model(void);
/**
 * The data-centre name ("/home/syslog/config/datacenter.cfg").
 *
 * @param datacenter
 *   Receives the name.
 * @param size
 *   Room of datacenter.
 * @return
 *   0, or -1 when the file is missing.
 */
int qx_get_datacenter(char* datacenter, int size);
/**
 * The NoSQL store server's address ("/home/syslog/config/nosql.cfg").
 *
 * @param ip
 *   Receives the address text.
 * @param size
 *   Room of ip.
 * @return
 *   0, or -1 when the file is missing.
 */
int qx_get_nosql_ip(char* ip, int size);
/**
 * The database server's address ("/home/syslog/config/db.cfg").
 *
 * @param ip
 *   Receives the address, "127.0.0.1" when the file is missing.
 * @param size
 *   Room of ip.
 * @return
 *   0 always.
 */
int qx_get_db_ip(char* ip, int size);
/**
 * This machine's number and name ("/home/syslog/config/machine_id.dat",
 * "%d %s").
 *
 * @param machine_id
 *   Receives the number; may be null.
 * @param machine_name
 *   Receives the name (written, not cleared first); may be null.
 * @param size
 *   Room of machine_name.
 * @return
 *   0, or -1 when the file is missing.
 */
int qx_get_machine_id(int* machine_id, char* machine_name, int size);
/**
 * A virtual address from a file the caller names.
 *
 * @param filename
 *   The file.
 * @param ip
 *   Receives the address text.
 * @param size
 *   Room of ip.
 * @return
 *   0, or -1 when the file is missing.
 */
int qx_get_vip(char* filename, char* ip, int size);
/**
 * The product display name (branding, unit oem).
 *
 * @param name
 *   Receives the name, "Velkor" by default.
 * @param len
 *   Room of name.
 */
void qx_get_product_name(char* name, int len);
/**
 * The enabled-module bits from the web interface's definitions
 * ("/home/syslog/www/defines.inc").
 *
 * @return
 *   QX_MODULE_* bits ORed; 0 when the file is missing.
 */
int qx_get_module(void);
/* end of version, identity and configuration files */

/* network interface and CLI configuration queries */

/**
 * An interface's IPv4 address.
 *
 * @param nic
 *   The interface name.
 * @param ip
 *   Receives the address text, "127.0.0.1" when it has none; at least 16
 *   bytes.
 * @return
 *   0 always.
 */
int qx_get_nic_ip(char* nic, char* ip);
/**
 * The host's management address: of bond0 when the CLI configuration has a
 * bond0 interface, else of eth0.
 *
 * @param ip
 *   Receives the address text ("127.0.0.1" when the interface has none).
 * @param size
 *   Room of ip.
 * @return
 *   0 always.
 */
int qx_get_host_ip(char* ip, int size);
/**
 * An interface's hardware address.
 *
 * @param nic
 *   The interface name.
 * @param mac
 *   Receives "XX:XX:XX:XX:XX:XX".
 * @param mac_len
 *   Room of mac; at least 18.
 * @return
 *   0, or -1 when the interface has no hardware address.
 */
int qx_get_mac(char* nic, char* mac, int mac_len);
/**
 * An interface's link state.
 *
 * @param ifname
 *   The interface name.
 * @return
 *   0 when the interface is up and running, else -1.
 */
int qx_get_nic_linkstatus(char* ifname);
/**
 * An interface's IPv4 address in the CLI startup configuration (the first
 * "interface NIC ..." line without "ipv6", address up to its "/").
 *
 * @param nic
 *   The interface name, taken literally.
 * @param ip
 *   Receives the address, or the fallback "127.0.0.1" when none was read.
 * @param ip_len
 *   Room of ip.
 * @return
 *   0 when a matching line was found, else -1.
 */
int qx_get_cli_ip(char* nic, char* ip, int ip_len);
/**
 * An interface's IPv6 address in the CLI startup configuration
 * ("interface NIC ipv6 ..." lines).
 *
 * @param nic
 *   The interface name, taken literally.
 * @param ip
 *   Receives the address, or the fallback "0::0".
 * @param ip_len
 *   Room of ip.
 * @return
 *   0 when a matching line was found, else -1.
 */
int qx_get_cli_ipv6(char* nic, char* ip, int ip_len);
/**
 * An interface's VRRP virtual address ("vrrp NIC ..." lines).
 *
 * @param nic
 *   The interface name, taken literally.
 * @param ip
 *   Receives the address, or the fallback "0.0.0.0".
 * @param ip_len
 *   Room of ip.
 * @return
 *   0 when a matching line was found, else -1.
 */
int qx_get_cli_vip(char* nic, char* ip, int ip_len);
/**
 * An interface's IPv6 VRRP virtual address ("vrrp6 NIC ..." lines).
 *
 * @param nic
 *   The interface name, taken literally.
 * @param ip
 *   Receives the address, or the fallback "0::0".
 * @param ip_len
 *   Room of ip.
 * @return
 *   0 when a matching line was found, else -1.
 */
int qx_get_cli_vipv6(char* nic, char* ip, int ip_len);
/**
 * A virtual address from the first line holding both a keyword and an
 * interface name (the sixth word of the line).
 *
 * @param vrrp
 *   The keyword, "vrrp" or "vrrp6".
 * @param nic
 *   The interface name, taken literally.
 * @param ip
 *   Receives the address, or the fallback "0::0" when the keyword contains
 *   "vrrp6", else "0.0.0.0".
 * @param ip_len
 *   Room of ip.
 * @return
 *   0 when a matching line was found, else -1.
 */
int qx_get_cli_vip2(char* vrrp, char* nic, char* ip, int ip_len);
/**
 * The outer and inner VRRP device names of the CLI configuration.
 *
 * @param dev1
 *   Receives the outer device; 32 bytes, cleared first.
 * @param dev2
 *   Receives the inner device; 32 bytes, cleared first; may be null.
 * @return
 *   0 both found, -1 one missing, -2 both missing.
 */
int qx_get_vrrp_dev(char* dev1, char* dev2);
/**
 * The VRRP state of the outer VRRP interface
 * ("/home/syslog/config/vrrp.state.DEV").
 *
 * @return
 *   The state, 0 when there is none.
 */
int qx_get_vrrp_state(void);
/**
 * The member port numbers of a bond ("interface lacp BOND bind ethernet
 * N" lines, in file order).
 *
 * @param bond
 *   The bond's name, taken literally.
 * @param intf
 *   Receives at most max_bond_intf port numbers.
 * @param bond_intf_num
 *   Receives their count (0 when the file cannot be read).
 * @param max_bond_intf
 *   Room of intf.
 * @return
 *   0, or -1 when the configuration cannot be read.
 */
int qx_get_bond_intf(char* bond, int* intf, int* bond_intf_num, int max_bond_intf);
/**
 * Test whether a port is a member of a bond.
 *
 * @param bond
 *   The bond's name.
 * @param intf
 *   The port number.
 * @return
 *   1 when it is, else 0 (also when the file cannot be read).
 */
int qx_check_bond_intf(char* bond, int intf);
/**
 * Test whether the CLI configuration has an interface line for a bond.
 *
 * @param bond
 *   The bond's name.
 * @return
 *   0 when it has, else -1.
 */
int qx_check_bond(char* bond);
/**
 * Resolve a host name to a numeric address text.
 *
 * @param af
 *   The address family (AF_INET, AF_INET6, or AF_UNSPEC).
 * @param hostname
 *   The name.
 * @param ip
 *   Receives the first address of family af (else the last one found).
 * @param ip_len
 *   Room of ip.
 * @return
 *   0, or -1 when the name does not resolve.
 */
int qx_getaddrinfo(int af, char* hostname, char* ip, int ip_len);
/**
 * Run a command through the shell with its output on a non-blocking pipe
 * that ends with the marker "\t\n.\t\n".
 *
 * For fixed command texts only: the text is run by the shell as it is.
 *
 * @param system_call
 *   The command text.
 * @param pid
 *   Receives the child's process id.
 * @return
 *   The read end of the pipe, owned by the caller (qx_pclose() it), or -1.
 */
int qx_popen(char* system_call, pid_t* pid);
/**
 * Read what the command has written so far, without waiting.
 *
 * @param fd
 *   The read end from qx_popen().
 * @param data
 *   Receives the bytes (no terminator; the end marker is never split across
 *   two reads).
 * @param count
 *   Room of data; at least 5 for the marker to be recognised.
 * @param eof
 *   Set to 1 at the end marker.
 * @return
 *   The number of bytes read (0 when nothing is ready), or -1 with *eof set
 *   at a bare end marker.
 */
int qx_pread(int fd, void* data, size_t count, int* eof);
/**
 * Kill the command's child, wait for it and close the pipe.
 *
 * @param fd
 *   The read end from qx_popen().
 * @param pid
 *   The child's process id; 0 or less is not signalled.
 */
void qx_pclose(int fd, pid_t pid);
/* end of network interface and CLI configuration queries */

#ifdef __cplusplus
}
#endif

#endif
