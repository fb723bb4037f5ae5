/* SPDX-License-Identifier: MIT */
// support.h -- shared test helpers: failing allocator, temporary
// directories, log capture.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <velkor/sasl.h>

namespace velkor_test {

// Allocation hooks that count calls and fail the Nth one (1-based; 0 = never).
struct FailingAllocator {
    static void install(long fail_at);  // installs the hooks and resets the counter
    // Like install, but every allocation from the Nth on fails (memory stays short).
    static void install_from(long fail_from);
    static void uninstall();    // back to the C library's allocator
    static long calls();        // allocations seen since install
    static long outstanding();  // allocations not yet freed
};

// Sets (or, with NULL, clears) an environment variable for the scope, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh directory below $TMPDIR, removed with its contents on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Write a file below the directory; returns its path.
    std::string write(const std::string &name, const std::string &content) const;

  private:
    std::string path_;
};

// Where a file that decides who logs in may lie, for the trust rule: kept
// private, writable by others, or in a directory others may write to
// (sticky or not).
struct Placement {
    const char *name;
    unsigned file_mode, dir_mode;
    bool trusted;
};
extern const Placement kPlacements[4];

// Writes content to base/<placement name>/<file> with the placement's modes;
// returns the file's path ("" on failure), and in *writable the path a
// refusal names.
std::string place_file(const TempDir &base, const Placement &p, const std::string &file,
                       const std::string &content, std::string *writable);

// Options answered from a map (option name -> value): a SASL_CB_GETOPT
// callback whose context is the map.
using Options = std::map<std::string, std::string>;
int options_getopt(void *context, const char *plugin, const char *option, const char **result,
                   unsigned *len);
inline sasl_callback_t getopt_from(Options *options) {
    return {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&options_getopt), options};
}

// Collects messages handed to a SASL_CB_LOG callback.
struct LogCapture {
    struct Entry {
        int level;
        std::string message;
    };
    std::vector<Entry> entries;
    static int callback(void *context, int level, const char *message);
    sasl_callback_t record() {
        return {SASL_CB_LOG, reinterpret_cast<sasl_callback_ft>(&LogCapture::callback), this};
    }
    bool contains(const std::string &text) const;
};

// Read a tab-separated vector file (lines starting with '#' skipped; the
// first remaining line is the header).  Each row maps column name -> value.
std::vector<std::vector<std::pair<std::string, std::string>>> read_tsv(const std::string &name);
std::string tsv_get(const std::vector<std::pair<std::string, std::string>> &row,
                    const std::string &column);
std::string from_hex(const std::string &hex);
std::string to_hex(const std::string &bytes);

}  // namespace velkor_test
