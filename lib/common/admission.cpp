// Admission of senders by the device registry.
#include "admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base64.h"
#include "db_api.h"
#include "ranges.h"
#include "vk_raii.hpp"
#include "vk_smallfile.hpp"

namespace vk {
namespace {

// Decides whether a sender is accepted. A sender found by search_device is judged by its status;
// one not found is added to the registry's unknown entries, inserted into the database and
// refused. Both exported checks share this path and differ only in whether a packet sample is
// stored. Each piece of database work opens its own connection, and the verdict is the same
// whether or not one can be made.
const char* const kStatusUpdate =
    "update conf_device set status=%d where dev_id='%d' and status!=%d";
// Inserts only when no configured device has this address and group.
const char* const kUnknownDeviceInsert =
    "insert into conf_device_unknown select $1::text,$2::int4,$3::int4,$4::text,null where not "
    "exists "
    "(select 1 from conf_snmp_device where dev_ip=$1::text and group_id=$3::int4)";
const char* const kUnknownDeviceInsertNoSample =
    "insert into conf_device_unknown select $1::text,$2::int4,$3::int4,null where not exists "
    "(select 1 from conf_snmp_device where dev_ip=$1::text and group_id=$3::int4)";
const char* const kUnknownRouterInsert =
    "insert into conf_router_unknown select $1::text,$2::int4 where not exists "
    "(select 1 from conf_snmp_device where dev_ip=$1::text and group_id=$2::int4)";
const char* const kClearUnknown = "truncate conf_device_unknown;truncate conf_router_unknown";

// One connection per unit of work, closed on every path.
class Connection {
public:
    Connection() { ok_ = db_init(&db_, nullptr, 1) == 0; }
    // Runs after a failed db_init too; db_ is zeroed before that call.
    ~Connection() { db_close(&db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool ok() const { return ok_; }
    DB_CONNECT* get() { return &db_; }

private:
    DB_CONNECT db_{};
    bool ok_ = false;
};

// The group whose home range holds the address; 0 when none does.
u32 home_group(const DEVICE_CONFIG_T* cfg, const uint8_t addr[16], uint8_t ip_flag) {
    PROFILE_DATA_T acc{};
    acc.permit = 0;
    acc.id = 0;
    acc.priority = 255;
    acc.dir = 4;
    if (ip_flag == 1)
        aait_walk(cfg->group_ipv6, addr, 16, range_match_f, &acc);
    else
        aait_walk(cfg->group_ipv4, addr + 12, 4, range_match_f, &acc);
    return acc.id;
}

// Clears the whole buffer first; a failed conversion leaves an empty string.
void address_text(const uint8_t addr[16], uint8_t ip_flag, char out[64]) {
    std::memset(out, 0, 64);
    const char* r = ip_flag == 1 ? ::inet_ntop(AF_INET6, addr, out, 64)
                                 : ::inet_ntop(AF_INET, addr + 12, out, 64);
    if (r == nullptr) out[0] = '\0';
}

// Returns an entry only if it is configured and its status is 1 on exit. With with_sample set and
// a type other than router, data must point to a whole PKT_T, not just a key.
DEVICE_T* admit(int type, DEVICE_T* data, DEVICE_CONFIG_T* dev_cfg, uint8_t facility,
                bool with_sample) {
    if (data == nullptr || dev_cfg == nullptr) return nullptr;
    const bool router = type == DEVICE_KIND_ROUTER;
    DEVICE_T* entry = search_device(type, data, dev_cfg, facility);
    if (entry != nullptr) {
        // Status 2 becomes 1 at first contact, so this very packet is accepted, and later ones
        // find 1 and issue no update.
        if (entry->status == 2) {
            entry->status = 1;
            // A router's status change stays in memory.
            if (type == DEVICE_KIND_DEVICE) {
                Connection conn;
                if (conn.ok()) {
                    // Only three integers of at most 11 characters each are formatted in, so the
                    // statement stays well below 160 bytes.
                    char sql[160];
                    std::snprintf(sql, sizeof sql, kStatusUpdate, 1,
                                  static_cast<int>(entry->dev_id), 1);
                    db_exec_update(conn.get(), sql, nullptr, 0, nullptr);
                }
            }
        }
        return entry->status == 1 ? entry : nullptr;
    }

    // The key part is all a router's key or a search-index packet promises.
    uint8_t addr[16];
    std::memcpy(addr, data->dev_ip, sizeof addr);
    const uint8_t distributed = data->distributed;
    const uint8_t ip_flag = data->ip_flag;
    if (distributed == 1 || !non_empty_ip(1, addr)) return nullptr;
    DEVICE_T* unknown =
        add_device(router ? DEVICE_KIND_UNKNOWN_ROUTER : DEVICE_KIND_UNKNOWN_DEVICE, dev_cfg, data);
    // Leaves before a connection is opened, so an insert is tried only when add_device returned an
    // entry.
    if (unknown == nullptr) return nullptr;
    unknown->ip_flag = ip_flag;
    unknown->dev_type = 1;
    address_text(addr, ip_flag, unknown->dev_desc);

    u32 group = data->group_id;
    // Only distributed 0 is placed by address, and the group found is written back into data for
    // the caller. Other values keep the group that data came with.
    if (distributed == 0) {
        group = home_group(dev_cfg, addr, ip_flag);
        data->group_id = group;
    }

    Connection conn;
    if (!conn.ok()) return nullptr;
    const std::string group_text = std::to_string(group);
    if (router) {
        const char* values[2] = {unknown->dev_desc, group_text.c_str()};
        db_exec_update(conn.get(), kUnknownRouterInsert, nullptr, 2, values);
    } else if (with_sample) {
        auto* pkt = reinterpret_cast<PKT_T*>(data);
        int len = pkt->pkt_len;
        if (len < 0) len = 0;
        // Together with the test above this holds len to 0..6141, which sample is sized for. At 0,
        // base64 writes nothing and the stored sample is an empty string.
        if (len > UNKNOWN_SAMPLE_MAX) len = UNKNOWN_SAMPLE_MAX;
        // 4 * ceil(6141 / 3) = 8188 characters and the terminator.
        char sample[8192];
        int out = base64(pkt->pkt_data, sample, len);
        sample[out] = '\0';
        const char* values[4] = {unknown->dev_desc, "1", group_text.c_str(), sample};
        db_exec_update(conn.get(), kUnknownDeviceInsert, nullptr, 4, values);
    } else {
        const char* values[3] = {unknown->dev_desc, "1", group_text.c_str()};
        db_exec_update(conn.get(), kUnknownDeviceInsertNoSample, nullptr, 3, values);
    }
    // An unconfigured sender is refused even when its row was stored.
    return nullptr;
}

} // namespace
} // namespace vk

extern "C" {

DEVICE_T* check_device(int type, DEVICE_T* data, DEVICE_CONFIG_T* dev_cfg, uint8_t facility) {
    return vk::admit(type, data, dev_cfg, facility, true);
}

DEVICE_T* solr_check_device(int type, DEVICE_T* data, DEVICE_CONFIG_T* dev_cfg, uint8_t facility) {
    return vk::admit(type, data, dev_cfg, facility, false);
}

int clear_unknown_device(void) {
    vk::Connection conn;
    if (!conn.ok()) return 0;
    db_exec_update(conn.get(), vk::kClearUnknown, nullptr, 0, nullptr);
    return 1;
}

int get_machine_id(void) {
    vk::UniqueFile fp(vk::fopen_regular(MACHINE_ID_FILE));
    if (!fp) return 0;
    int id = 0;
    // Text that does not start with a number converts nothing, and an empty file gives EOF; both
    // end as 0. The file is closed by its owner on each return.
    if (std::fscanf(fp.get(), "%d", &id) != 1) return 0;
    return id;
}

} // extern "C"
