// Deployment (-d): decrypt the downloaded package with the cipher tool that came
// with it, unpack it over "/", empty the working directories and record the
// firmware that is now installed.
#include "deploy.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db_api.h"
#include "qx_util.h"
#include "signing.hpp"
#include "steps.hpp"
#include "vk_dir.hpp"
#include "vk_proc.hpp"
#include "vk_raii.hpp"
#include "trust.hpp"

namespace {

constexpr const char* kDownloadDir = "/var/lib/download";
constexpr const char* kCipherTool = "/var/lib/download/sealkit.sbin";
constexpr const char* kPackageName = "image.qx";
constexpr const char* kPackage = "/var/lib/download/image.qx";
constexpr int kDecryptAction = 2;
// The decrypted package is the plaintext of everything the package installs,
// files of mode 0600 included: it is made in a directory of root's that nobody
// else may enter (in the scratch directory, so that the clean-up of any later
// run removes what a killed run left), and goes right after the unpacking.
constexpr const char* kPrivateName = "decrypted";
constexpr const char* kPrivateDir = "/var/log/tmp/decrypted";
constexpr const char* kDecryptedName = "image.tar.gz";
constexpr const char* kDecrypted = "/var/log/tmp/decrypted/image.tar.gz";
constexpr const char* kUnpackTar = "tar zxvf /var/log/tmp/decrypted/image.tar.gz -C / ";
// Unpacking over "/" must leave the directories that are there as they are:
// their owners and modes (a package made as an ordinary user, or of a 0700
// temporary directory, would hand them over), and links that stand for
// directories (/bin, /lib, /var/run). Nor may a package that carries the run
// lock's names (a tar of a live system's root) replace them: the patterns
// are unanchored, so they hold under "./" and through /var/run as well.
constexpr const char* kUnpackOverRootOptions =
    "TAR_OPTIONS=--no-overwrite-dir --keep-directory-symlink "
    "--exclude=run/stepgate.lock --exclude=run/stepgate.lock.d";
constexpr const char* kIfup = "/sbin/ifup eth0";
constexpr const char* kIfconfigUp = "/sbin/ifconfig eth0 up";
constexpr const char* kSaveImageFlag = "/home/syslog/config/save_image_sys";

// One statement, so the old records go and the new one comes in one transaction.
constexpr const char* kSaveImageSql =
    "WITH old AS (DELETE FROM conf_code_text WHERE code = 'IMAGE' AND name = 'UPDATE') "
    "INSERT INTO conf_code_text (code, name, value) VALUES ('IMAGE', 'UPDATE', $1)";
constexpr const char* kFirmwareSql = "UPDATE conf_machine SET firmware = $1 WHERE seqno = $2";

constexpr int kAttempts = 3;
constexpr int kDecryptWait = 3;
constexpr int kUnpackDelay = 4;
constexpr int kUnpackRetryWait = 8;

bool exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

// Removes the entry name of dir, a directory's content included (to a depth
// far beyond what the cipher tool makes).
void remove_entry(const vk::Dir& dir, const char* name, int depth = 0) {
    if (::unlinkat(dir.fd(), name, 0) == 0 || errno == ENOENT || depth > 8) return;
    vk::Dir d;
    if (d.open_below(dir, name) != 0) return;
    std::vector<std::string> names;
    {
        vk::UniqueFd copy(::fcntl(d.fd(), F_DUPFD_CLOEXEC, 0));
        vk::UniqueDir list(copy ? ::fdopendir(copy.get()) : nullptr);
        if (list) copy.release();
        while (struct dirent* e = list ? ::readdir(list.get()) : nullptr)
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
    }
    for (const auto& n : names) remove_entry(d, n.c_str(), depth + 1);
    ::unlinkat(dir.fd(), name, AT_REMOVEDIR);
}

bool only_root_can_write(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The directory the decrypted package is made in: root's, mode 0700, made
// afresh in the scratch directory (whatever a killed run left under its name
// goes first), and removed with all it holds when the owner goes.
class PrivateDir {
public:
    PrivateDir() = default;
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    ~PrivateDir() { remove(); }

    bool make() {
        if (scratch_.open(kScratchDir) != 0 || !only_root_can_write(scratch_.status()))
            return false;
        remove_entry(scratch_, kPrivateName);
        if (::mkdirat(scratch_.fd(), kPrivateName, 0700) != 0) return false;
        made_ = true;
        return dir_.open_below(scratch_, kPrivateName) == 0 && dir_.status().st_uid == 0 &&
               (dir_.status().st_mode & 07777) == 0700;
    }
    // The decryption has left its result.
    bool holds_package() const {
        struct stat st;
        return dir_ && dir_.stat_at(kDecryptedName, st) == 0;
    }
    void remove() {
        dir_.close();
        if (made_) remove_entry(scratch_, kPrivateName);
        made_ = false;
    }

private:
    vk::Dir scratch_;
    vk::Dir dir_;
    bool made_ = false;
};

// The package whose signature was checked: the download directory, opened once,
// and the status of the package opened through it. The cipher tool reads the
// package by its name, so before each start the name must still stand for it.
struct CheckedPackage {
    vk::Dir download;
    struct stat package {};
    bool still_there() const {
        struct stat now;
        return download.stat_at(kPackageName, now) == 0 && vk::same_inode(now, package);
    }
};

// Opens the package through the download directory (the package itself
// never through a link) and checks its signature. A package others could change after the check,
// when the tool reads it again, is refused. False after a message.
bool package_checked(CheckedPackage& checked) {
    const char* fn = "extract_image";
    if (checked.download.open(kDownloadDir, true) != 0) {
        fprintf(stderr, "%s: %s: %s\n", fn, kDownloadDir, strerror(errno));
        return false;
    }
    vk::UniqueFd fd(checked.download.open_file(kPackageName, O_RDONLY | O_NOCTTY | O_NONBLOCK));
    struct stat& st = checked.package;
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        fprintf(stderr, "%s: %s: %s\n", fn, kPackage, strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: %s: not a regular file\n", fn, kPackage);
        return false;
    }
    if (!only_root_can_write(st)) {
        fprintf(stderr, "%s: %s: not root's own, or writable by group or others\n", fn, kPackage);
        return false;
    }
    return signature_ok(fn, fd.get(), kPackage, nullptr);
}

// The downloaded tool runs as root: it is started only when nobody but root
// can have put it there, and what starts is the very file that was checked
// (from the descriptor the check read), with the arguments of the decrypt
// command. A refused tool counts as a failed decryption.
// checked: the tool's descriptor whose signature was checked (then that very
// file starts, on every attempt), or -1 to open and check the tool here.
// package: the package checked (then the name must still stand for it), or
// null when nothing was checked.
int run_decrypt(int checked = -1, const CheckedPackage* package = nullptr) {
    if (package && !package->still_there()) {
        fprintf(stderr, "extract_image: %s is no longer the package checked\n", kPackage);
        return 1;
    }
    vk::UniqueFd tool;
    if (checked < 0) {
        std::string why;
        tool.reset(open_trusted_executable(kCipherTool, why));
        if (!tool) {
            fprintf(stderr, "extract_image: %s not started: %s\n", kCipherTool, why.c_str());
            return 1;
        }
    }
    vk::RunOptions opt;
    opt.exec_fd = checked >= 0 ? checked : tool.get();
    // What the tool creates is root's alone, whatever mode it asks for.
    mode_t mask = ::umask(077);
    int rc = vk::run_program(
        {kCipherTool, "-a", std::to_string(kDecryptAction), "-s", kPackage, "-d", kDecrypted}, opt);
    ::umask(mask);
    return rc;
}

int run_unpack(bool newer_generation) {
    vk::RunOptions opt;
    opt.env = {kUnpackOverRootOptions};
    if (newer_generation)
        return vk::run_program({kDecryptor, "-a", "2", "-s", kDecrypted, "-d", "/"}, opt);
    return vk::run_shell(kUnpackTar, opt);
}

} // namespace

int extract_image(void) {
    bool newer = qx_get_linux_version() == LINUX_VER_MAJOR_ELEVEN;

    // With verification keys configured, package and tool are both checked
    // before anything is started; the tool is opened once, and the checked
    // descriptor is what starts.
    vk::UniqueFd tool;
    CheckedPackage checked;
    const CheckedPackage* package = nullptr;
    if (signatures_required()) {
        if (!package_checked(checked)) return image_return_check(1, OUTCOME_DECRYPT);
        package = &checked;
        std::string why;
        tool.reset(open_trusted_executable(kCipherTool, why));
        if (!tool) {
            fprintf(stderr, "extract_image: %s not started: %s\n", kCipherTool, why.c_str());
            return image_return_check(1, OUTCOME_DECRYPT);
        }
        if (!signature_ok("extract_image", tool.get(), kCipherTool, nullptr))
            return image_return_check(1, OUTCOME_DECRYPT);
    }
    // The decrypted package is written there: nobody else may be able to write it.
    if (!prepare_scratch_dir()) {
        fprintf(stderr, "extract_image: %s cannot be made root's own directory\n", kScratchDir);
        return image_return_check(1, OUTCOME_DECRYPT);
    }
    // ... nor read it. It goes on every way out of here, right after the unpacking.
    PrivateDir private_dir;
    if (!private_dir.make()) {
        fprintf(stderr, "extract_image: %s cannot be made root's private directory\n", kPrivateDir);
        return image_return_check(1, OUTCOME_DECRYPT);
    }

    vk::run_shell(kIfup);
    vk::run_shell(kIfconfigUp);

    // The judgement is the last command's status, not the file's presence.
    // An interruption ends the step under way as failed, without further attempts.
    int ret = -1;
    for (int i = 0; i < kAttempts; ++i) {
        ret = run_decrypt(tool.get(), package);
        if (!vk::sleep_interruptible(kDecryptWait)) break;
        if (private_dir.holds_package()) break;
        if (!vk::sleep_interruptible(kDecryptWait)) break;
    }
    if (vk::interrupted() && ret == 0) ret = 1;
    if (image_return_check(ret, OUTCOME_DECRYPT) != 0) return OUTCOME_DECRYPT;

    if (!vk::sleep_interruptible(kUnpackDelay)) return image_return_check(1, OUTCOME_UNPACK);

    for (int i = 0; i < kAttempts; ++i) {
        ret = run_unpack(newer);
        if (ret == 0 || vk::interrupted()) break;
        run_decrypt(tool.get(), package);
        if (!vk::sleep_interruptible(kUnpackRetryWait)) break;
    }
    private_dir.remove();
    if (image_return_check(ret, OUTCOME_UNPACK) != 0) return OUTCOME_UNPACK;
    return OUTCOME_OK;
}

void _save_machine_info(struct db_connect* db, const char* ip_str, const char* version) {
    std::string value = std::string(ip_str ? ip_str : "") + " " + (version ? version : "");
    const char* values[] = {value.c_str()};
    db_exec_update(db, kSaveImageSql, nullptr, 1, values);
}

int upgrade_deploy(para_t* para) {
    (void)para;
    int outcome = extract_image();
    _clean_file();
    // Interrupted: what is installed now is not known to be any one version.
    if (vk::interrupted()) return outcome;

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
    const char* values[] = {version, seqno};
    db_exec_update(&db, kFirmwareSql, nullptr, 2, values);
    db_close(&db);
    return outcome;
}
