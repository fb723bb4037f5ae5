// SPDX-License-Identifier: MIT
// backends.cpp -- PAM through a conversation function that hands over the
// request's password, and the shadow database read with getspnam_r (or a
// shadow-format file) and checked with crypt(3).
#include "backends.h"

#include <crypt.h>
#include <security/pam_appl.h>
#include <shadow.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "secrets/buffer.h"
#include "secrets/file_trust.h"
#include "log.h"

namespace tallowd {

const char *verdict_text(Verdict v) {
    switch (v) {
        case Verdict::ok: return "OK";
        case Verdict::refused: return "authentication failed";
        case Verdict::unknown_user: return "unknown user";
        case Verdict::expired: return "account expired";
        case Verdict::locked: return "account locked";
        case Verdict::password_expired: return "password expired";
        case Verdict::bad_request: return "bad request";
        case Verdict::error: return "internal error";
    }
    return "internal error";
}

bool valid_service_name(const char *service) {
    size_t n = std::strlen(service);
    if (n == 0 || n > 64 || service[0] == '.') return false;
    for (size_t i = 0; i < n; ++i) {
        char c = service[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// ---- PAM ----

namespace {

// The C library's allocator, for the blocks that hold secrets.
velkor::Allocator heap() { return velkor::Allocator{std::malloc, std::free}; }

struct Conversation {
    const char *user;
    const char *password;
};

void free_responses(struct pam_response *responses, int count) {
    for (int i = 0; i < count; ++i) {
        if (responses[i].resp)
            velkor::free_secret(heap(), responses[i].resp, std::strlen(responses[i].resp));
    }
    std::free(responses);
}

// Answers a hidden prompt with the password and a visible one with the
// user name; messages get no answer.  PAM frees (and wipes) the answers.
int converse(int count, const struct pam_message **messages, struct pam_response **out,
             void *data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !out) return PAM_CONV_ERR;
    auto *conv = static_cast<Conversation *>(data);
    auto *responses = static_cast<struct pam_response *>(
        std::calloc(static_cast<size_t>(count), sizeof(struct pam_response)));
    if (!responses) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char *answer = nullptr;
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF: answer = conv->password; break;
            case PAM_PROMPT_ECHO_ON: answer = conv->user; break;
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO: continue;
            default: free_responses(responses, count); return PAM_CONV_ERR;
        }
        responses[i].resp = strdup(answer);
        if (!responses[i].resp) {
            free_responses(responses, count);
            return PAM_BUF_ERR;
        }
    }
    *out = responses;
    return PAM_SUCCESS;
}

Verdict from_authenticate(int r) {
    switch (r) {
        case PAM_SUCCESS: return Verdict::ok;
        case PAM_USER_UNKNOWN: return Verdict::unknown_user;
        case PAM_AUTH_ERR:
        case PAM_CRED_INSUFFICIENT:
        case PAM_MAXTRIES:
        case PAM_PERM_DENIED: return Verdict::refused;
        case PAM_ACCT_EXPIRED: return Verdict::expired;
        case PAM_NEW_AUTHTOK_REQD:
        case PAM_AUTHTOK_EXPIRED: return Verdict::password_expired;
        default: return Verdict::error;
    }
}

}  // namespace

Verdict pam_check(const Options &options, const char *user, const char *password,
                  const char *service) {
    const char *name = options.pam_service.empty() ? service : options.pam_service.c_str();
    if (!valid_service_name(name)) {
        log(LOG_WARNING, "pam: refused service name %s", printable(name).c_str());
        return Verdict::bad_request;
    }
    Conversation data{user, password};
    struct pam_conv conv = {&converse, &data};
    pam_handle_t *pamh = nullptr;
    int r = pam_start(name, user, &conv, &pamh);
    if (r != PAM_SUCCESS) {
        log(LOG_ERR, "pam: cannot start service %s: %s", printable(name).c_str(),
            pam_strerror(pamh, r));
        if (pamh) pam_end(pamh, r);
        return Verdict::error;
    }
    r = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    Verdict v = from_authenticate(r);
    if (v == Verdict::ok) {
        r = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        v = from_authenticate(r);
    }
    if (v == Verdict::error) log(LOG_ERR, "pam: %s", pam_strerror(pamh, r));
    pam_end(pamh, r);
    return v;
}

// ---- shadow ----

namespace {

// A record buffer that is wiped when released: it holds the stored hash.
struct RecordBuffer {
    velkor::SecretBlock block{heap()};
    RecordBuffer() { block.allocate(4096); }
    char *data() const { return reinterpret_cast<char *>(block.data()); }
    size_t size() const { return block.size(); }
    // Twice the room, the old contents wiped; false at the limit or without memory.
    bool grow() {
        if (at_limit()) return false;
        return block.allocate(block.size() ? block.size() * 2 : 4096);
    }
    bool at_limit() const { return block.size() >= kLimit; }
    static constexpr size_t kLimit = 1u << 20;  // no account's line is longer
};

// A line too long to be an account is worth one message per process.
std::atomic<bool> g_warned_long_line{false};

// Moves the file past the line it is at.
void skip_line(FILE *file) {
    for (int c = std::getc(file); c != EOF && c != '\n'; c = std::getc(file)) {
    }
}

// The record of user from the system database or the file; false when
// there is none (errno 0) or the lookup failed (errno set).
bool find_record(const Options &options, const char *user, struct spwd *record, RecordBuffer &buf) {
    struct spwd *found = nullptr;
    if (!buf.data()) {
        errno = ENOMEM;
        return false;
    }
    if (options.shadow_file.empty()) {
        for (;;) {
            int r = getspnam_r(user, record, buf.data(), buf.size(), &found);
            if (r == ERANGE && buf.grow()) continue;
            errno = (r == ENOENT) ? 0 : r;
            return r == 0 && found;
        }
    }
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(options.shadow_file.c_str(), "re"),
                                                &std::fclose);
    if (!file) return false;
    for (;;) {
        int r = fgetspent_r(file.get(), record, buf.data(), buf.size(), &found);
        if (r == ERANGE && buf.grow()) continue;  // the line is read again
        if (r == ERANGE && buf.at_limit()) {
            // Passed over, so that the accounts after it keep working.
            if (!g_warned_long_line.exchange(true))
                log(LOG_WARNING, "shadow: %s: a line longer than %zu bytes is skipped",
                    printable(options.shadow_file).c_str(), RecordBuffer::kLimit);
            skip_line(file.get());
            continue;
        }
        if (r != 0) {
            errno = (r == ENOENT) ? 0 : r;
            return false;
        }
        if (std::strcmp(found->sp_namp, user) == 0) return true;  // cmp-ok: user names
    }
}

bool same_text(const char *a, const char *b) {
    size_t n = std::strlen(a);
    if (n != std::strlen(b)) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Account and password ageing of a record whose password matched, in days
// since 1970 as the shadow database keeps them (-1: not set).
Verdict ageing(const struct spwd &sp) {
    long today = static_cast<long>(std::time(nullptr) / 86400);
    if (sp.sp_expire >= 0 && today >= sp.sp_expire) return Verdict::expired;
    if (sp.sp_lstchg == 0) return Verdict::password_expired;  // must change at next login
    if (sp.sp_lstchg > 0 && sp.sp_max >= 0 && today > sp.sp_lstchg + sp.sp_max) {
        if (sp.sp_inact >= 0 && today > sp.sp_lstchg + sp.sp_max + sp.sp_inact)
            return Verdict::expired;
        return Verdict::password_expired;
    }
    return Verdict::ok;
}

}  // namespace

Verdict shadow_check(const Options &options, const char *user, const char *password) {
    // Whoever can change the file can give any account a password of their own.
    char where[PATH_MAX];
    if (!options.shadow_file.empty() && !velkor::trusted_file(options.shadow_file.c_str(), where)) {
        log(LOG_ERR, "shadow: refusing %s: %s is writable by others",
            printable(options.shadow_file).c_str(), printable(where).c_str());
        return Verdict::error;
    }
    struct spwd record;
    RecordBuffer buf;
    errno = 0;
    if (!find_record(options, user, &record, buf)) {
        if (errno == 0) return Verdict::unknown_user;
        log(LOG_ERR, "shadow: cannot read %s: %s",
            options.shadow_file.empty() ? "the shadow database"
                                        : printable(options.shadow_file).c_str(),
            std::strerror(errno));
        return Verdict::error;
    }
    const char *stored = record.sp_pwdp ? record.sp_pwdp : "";
    if (stored[0] == '!' || stored[0] == '*') return Verdict::locked;
    if (stored[0] == '\0') return Verdict::refused;  // no password: never a login without one

    velkor::SecretBlock data(heap());
    if (!data.allocate(sizeof(struct crypt_data))) {
        log(LOG_ERR, "shadow: out of memory");
        return Verdict::error;
    }
    std::memset(data.data(), 0, data.size());
    const char *computed = crypt_rn(password, stored, data.data(), static_cast<int>(data.size()));
    Verdict v;
    if (!computed || computed[0] == '*') {
        log(LOG_ERR, "shadow: the hash of %s has a method crypt(3) does not know",
            printable(user).c_str());
        v = Verdict::error;
    } else {
        v = same_text(computed, stored) ? ageing(record) : Verdict::refused;
    }
    return v;
}

}  // namespace tallowd
