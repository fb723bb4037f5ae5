// SPDX-License-Identifier: MIT
// kdc_ctl.cpp -- start or stop the realm one test run shares between its
// test processes: "kdc_ctl start DIR" leaves a running KDC with its files in
// DIR, "kdc_ctl stop DIR" ends it and removes DIR.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "gssapi/kdc.h"

int main(int argc, char **argv) {
    if (argc != 3 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
        std::fprintf(stderr, "usage: kdc_ctl start|stop DIR\n");
        return 2;
    }
    std::string dir = argv[2];
    kdc::Realm realm;
    std::error_code ec;
    if (std::strcmp(argv[1], "stop") == 0) {
        if (realm.adopt(dir)) realm.take_over();
        realm.stop();
        std::filesystem::remove_all(dir, ec);
        return 0;
    }
    std::filesystem::remove_all(dir, ec);  // left over from an interrupted run
    std::filesystem::create_directories(dir, ec);
    std::string why;
    if (!realm.start(dir, &why)) {
        std::fprintf(stderr, "kdc_ctl: %s\n", why.c_str());
        realm.stop();
        std::filesystem::remove_all(dir, ec);
        return 1;
    }
    realm.release();  // keeps running for the tests
    return 0;
}
