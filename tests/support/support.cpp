// SPDX-License-Identifier: MIT
#include "support/support.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velkor_test {
namespace {
// Gives tests control over their surroundings: allocation hooks that count and fail on demand,
// environment and directory changes undone by destructors, and files placed with chosen modes. The
// hooks share the counters below, which install resets before it hands the hooks to the library.
// The SASL callbacks reach their map or log through the context pointer. The rest parses
// tab-separated vectors and converts hex for the tests that compare bytes.
std::atomic<long> g_calls{0};
std::atomic<long> g_live{0};
long g_fail_at = 0;
bool g_fail_onwards = false;

// Failed calls count too. With g_fail_at 3, call 3 fails and call 4 succeeds, unless
// g_fail_onwards is set, when 4 and later fail as well.
bool should_fail() {
    long n = ++g_calls;
    return g_fail_at != 0 && (n == g_fail_at || (g_fail_onwards && n > g_fail_at));
}
void *t_malloc(size_t n) {
    if (should_fail()) return nullptr;
    // Asking for at least one byte makes a null result mean failure, never an empty request.
    void *p = std::malloc(n ? n : 1);
    if (p) ++g_live;
    return p;
}
void *t_calloc(size_t c, size_t n) {
    if (should_fail()) return nullptr;
    void *p = std::calloc(c ? c : 1, n ? n : 1);
    if (p) ++g_live;
    return p;
}
void *t_realloc(void *p, size_t n) {
    if (should_fail()) return nullptr;
    void *q = std::realloc(p, n ? n : 1);
    // Only a null p makes a new block; resizing leaves the count alone. On failure the old block
    // stays valid and counted.
    if (q && !p) ++g_live;
    return q;
}
void t_free(void *p) {
    if (p) --g_live;
    std::free(p);
}
int rm_entry(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }
}  // namespace

void FailingAllocator::install(long fail_at) {
    g_calls = 0;
    // Blocks allocated before this point but freed through t_free would push the count below zero.
    g_live = 0;
    g_fail_at = fail_at;
    g_fail_onwards = false;
    sasl_set_alloc(t_malloc, t_calloc, t_realloc, t_free);
}
void FailingAllocator::install_from(long fail_from) {
    install(fail_from);
    // Set after install, which clears it.
    g_fail_onwards = true;
}
void FailingAllocator::uninstall() {
    // The counters are kept, so calls and outstanding can still be read afterwards.
    sasl_set_alloc(std::malloc, std::calloc, std::realloc, std::free);
    g_fail_at = 0;
    g_fail_onwards = false;
}
long FailingAllocator::calls() { return g_calls; }
long FailingAllocator::outstanding() { return g_live; }

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
    // The value is copied because setenv may invalidate the pointer from getenv. An unset variable
    // leaves old_ empty, which differs from one set to "".
    if (const char *old = getenv(name)) old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velkor-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}
// FTW_DEPTH visits contents before their directory, so remove finds it empty; FTW_PHYS removes
// symbolic links without following them.
TempDir::~TempDir() { nftw(path_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS); }
std::string TempDir::write(const std::string &name, const std::string &content) const {
    std::string p = file(name);
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
}

const Placement kPlacements[4] = {
    {"private", 0600, 0700, true},
    {"file_0666", 0666, 0700, false},
    {"directory_0777", 0600, 0777, false},
    {"sticky_directory", 0600, 01777, false},
};

std::string place_file(const TempDir &base, const Placement &p, const std::string &file,
                       const std::string &content, std::string *writable) {
    const std::string dir = base.file(p.name);
    const std::string path = dir + "/" + file;
    // An existing directory makes this fail, so a placement can be used once per base.
    if (mkdir(dir.c_str(), 0700) != 0) return "";
    {
        // The inner block closes the stream, so the content is written out before the modes
        // change.
        std::ofstream out(path, std::ios::binary);
        if (!(out << content)) return "";
    }
    // chmod sets the exact modes, which the umask could have reduced at creation.
    if (chmod(path.c_str(), p.file_mode) != 0 || chmod(dir.c_str(), p.dir_mode) != 0) return "";
    *writable = p.file_mode & S_IWOTH ? path : dir;
    return path;
}

int options_getopt(void *context, const char *, const char *option, const char **result,
                   unsigned *len) {
    // The context must point to an Options map. The result points into that map, so it holds only
    // until the entry is changed or erased.
    const auto &options = *static_cast<const Options *>(context);
    auto it = options.find(option);
    if (it == options.end()) return SASL_FAIL;
    *result = it->second.c_str();
    if (len) *len = static_cast<unsigned>(it->second.size());
    return SASL_OK;
}

int LogCapture::callback(void *context, int level, const char *message) {
    static_cast<LogCapture *>(context)->entries.push_back({level, message ? message : ""});
    return SASL_OK;
}
bool LogCapture::contains(const std::string &text) const {
    for (const auto &e : entries)
        if (e.message.find(text) != std::string::npos) return true;
    return false;
}

std::vector<std::vector<std::pair<std::string, std::string>>> read_tsv(const std::string &name) {
    std::ifstream in(std::string(VELKOR_TEST_DATA_DIR) + "/" + name);
    if (!in) throw std::runtime_error("missing vector file " + name);
    std::vector<std::vector<std::pair<std::string, std::string>>> rows;
    std::vector<std::string> header;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        size_t start = 0;
        for (;;) {
            // Empty cells are kept: "a\t\tb" gives a, an empty cell and b.
            size_t tab = line.find('\t', start);
            cells.push_back(
                line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (header.empty()) {
            header = cells;
            continue;
        }
        std::vector<std::pair<std::string, std::string>> row;
        // The header sets the width: missing cells become "" and extra ones are dropped.
        for (size_t i = 0; i < header.size(); ++i)
            row.emplace_back(header[i], i < cells.size() ? cells[i] : "");
        rows.push_back(row);
    }
    return rows;
}
std::string tsv_get(const std::vector<std::pair<std::string, std::string>> &row,
                    const std::string &column) {
    // With a repeated column name the first one wins.
    for (const auto &kv : row)
        if (kv.first == column) return kv.second;
    throw std::runtime_error("no column " + column);
}
std::string from_hex(const std::string &hex) {
    std::string out;
    // Each pair makes one byte, so "0aff" gives 0x0a and 0xff; an unpaired last digit is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
std::string to_hex(const std::string &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    // unsigned char keeps the index within 0 to 15; 0xa7 gives digits 10 and 7, "a7".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}
}  // namespace velkor_test
