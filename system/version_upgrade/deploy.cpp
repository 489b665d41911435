// Deployment (-d): decrypt the downloaded package with the cipher tool that came
// with it, unpack it over "/", empty the working directories and record the
// firmware that is now installed.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "db_api.h"
#include "qx_util.h"
#include "stepgate.h"
#include "vk_proc.hpp"
#include "vk_trust.hpp"

namespace {

constexpr const char *kCipherTool = "/var/lib/download/sealkit.sbin";
constexpr const char *kDecryptFmt =
    "/var/lib/download/%s -a %d -s /var/lib/download/image.qx -d /var/log/tmp/image.tar.gz ";
constexpr const char *kCipherName = "sealkit.sbin";
constexpr int kDecryptAction = 2;
constexpr const char *kDecrypted = "/var/log/tmp/image.tar.gz";
constexpr const char *kUnpackTar = "tar zxvf /var/log/tmp/image.tar.gz -C / ";
constexpr const char *kIfup = "/sbin/ifup eth0";
constexpr const char *kIfconfigUp = "/sbin/ifconfig eth0 up";
constexpr const char *kCleanCmd = "rm -rf /var/lib/download/*; rm -rf /var/log/tmp/* \n";
constexpr const char *kSaveImageFlag = "/home/syslog/config/save_image_sys";

// One statement, so the old records go and the new one comes in one transaction.
constexpr const char *kSaveImageSql =
    "WITH old AS (DELETE FROM conf_code_text WHERE code = 'IMAGE' AND name = 'UPDATE') "
    "INSERT INTO conf_code_text (code, name, value) VALUES ('IMAGE', 'UPDATE', $1)";
constexpr const char *kFirmwareSql = "UPDATE conf_machine SET firmware = $1 WHERE seqno = $2";

constexpr int kAttempts = 3;
constexpr int kDecryptWait = 3;
constexpr int kUnpackDelay = 4;
constexpr int kUnpackRetryWait = 8;

void wait_seconds(int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); }

bool exists(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

void ensure_scratch_dir() {
    if (exists(kScratchDir)) return;
    if (::mkdir(kScratchDir, 0775) == 0) ::chmod(kScratchDir, 0775);
}

// The downloaded tool runs as root: it is started only when nobody but root
// can have put it there. A refused tool counts as a failed decryption.
int run_decrypt() {
    std::string why;
    if (!vk::is_trusted_executable(kCipherTool, why)) {
        fprintf(stderr, "extract_image: %s not started: %s\n", kCipherTool, why.c_str());
        return 1;
    }
    char cmd[256];
    snprintf(cmd, sizeof cmd, kDecryptFmt, kCipherName, kDecryptAction);
    return vk::run_shell(cmd);
}

int run_unpack(bool newer_generation) {
    if (newer_generation)
        return vk::run_program({kDecryptor, "-a", "2", "-s", kDecrypted, "-d", "/"});
    return vk::run_shell(kUnpackTar);
}

}  // namespace

int extract_image(void) {
    bool newer = qx_get_linux_version() == LINUX_VER_MAJOR_ELEVEN;
    ensure_scratch_dir();

    vk::run_shell(kIfup);
    vk::run_shell(kIfconfigUp);

    // The judgement is the last command's status, not the file's presence.
    int ret = -1;
    for (int i = 0; i < kAttempts; ++i) {
        ret = run_decrypt();
        wait_seconds(kDecryptWait);
        if (exists(kDecrypted)) break;
        wait_seconds(kDecryptWait);
    }
    if (image_return_check(ret, OUTCOME_DECRYPT) != 0) return OUTCOME_DECRYPT;

    wait_seconds(kUnpackDelay);

    for (int i = 0; i < kAttempts; ++i) {
        ret = run_unpack(newer);
        if (ret == 0) break;
        run_decrypt();
        wait_seconds(kUnpackRetryWait);
    }
    if (image_return_check(ret, OUTCOME_UNPACK) != 0) return OUTCOME_UNPACK;
    return OUTCOME_OK;
}

void _clean_file(void) { vk::run_shell(kCleanCmd); }

void _save_machine_info(struct db_connect *db, const char *ip_str, const char *version) {
    std::string value = std::string(ip_str ? ip_str : "") + " " + (version ? version : "");
    const char *values[] = {value.c_str()};
    db_exec_update(db, kSaveImageSql, nullptr, 1, values);
}

int upgrade_deploy(para_t *para) {
    (void)para;
    int outcome = extract_image();
    _clean_file();

    // Read after unpacking and cleaning: the version file is the new one now.
    char version[64], seqno[64], ip[128];
    memset(version, 0, sizeof version);
    memset(seqno, 0, sizeof seqno);
    memset(ip, 0, sizeof ip);
    if (qx_get_version(version, sizeof version) != 0) version[0] = '\0';
    if (qx_get_host_seqno(seqno, sizeof seqno) != 0) seqno[0] = '\0';
    qx_get_host_ip(ip, sizeof ip);

    DB_CONNECT db;
    if (db_init(&db, nullptr, 1) != 0) {
        db_close(&db);
        return STEPGATE_EXIT_NO_DB;
    }
    if (exists(kSaveImageFlag)) {
        _save_machine_info(&db, ip, version);
        ::unlink(kSaveImageFlag);
    }
    const char *values[] = {version, seqno};
    db_exec_update(&db, kFirmwareSql, nullptr, 2, values);
    db_close(&db);
    return outcome;
}
