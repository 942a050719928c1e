// Which files hold the certificate pair, and when a change of them counts.

#include "security/cert_watcher.hpp"
#include "security/tls_context.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace {

// A directory string handed to TlsContext, with the chain and key file paths get_ssl_certs is
// expected to return for it.
struct FilePairCase {
    std::string cert_path;
    std::string chain_pem;
    std::string key_pem;
};

class CertificateFilePair : public testing::TestWithParam<FilePairCase> {};

TEST_P(CertificateFilePair, FollowsTheDirectoryText) {
    // The cases show plain joining with no normalisation. "/srv/tls/" gives "/srv/tls/cert.pem"
    // without a doubled slash, "" gives the bare names, and "a//b/../c" is kept as written. A path
    // containing lower-case "letsencrypt" anywhere switches the names to fullchain.pem and
    // privkey.pem. "LetsEncrypt" keeps cert.pem and key.pem, so the match is case-sensitive.
    const security::TlsContext tls(GetParam().cert_path, false);
    EXPECT_EQ(tls.get_ssl_certs(), std::make_pair(GetParam().chain_pem, GetParam().key_pem));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CertificateFilePair,
    testing::Values(FilePairCase{"/srv/tls", "/srv/tls/cert.pem", "/srv/tls/key.pem"},
                    FilePairCase{"/srv/tls/", "/srv/tls/cert.pem", "/srv/tls/key.pem"},
                    FilePairCase{"", "cert.pem", "key.pem"}, FilePairCase{"/", "/cert.pem", "/key.pem"},
                    FilePairCase{"a//b/../c", "a//b/../c/cert.pem", "a//b/../c/key.pem"},
                    FilePairCase{"/etc/letsencrypt/live/example.org", "/etc/letsencrypt/live/example.org/fullchain.pem",
                                 "/etc/letsencrypt/live/example.org/privkey.pem"},
                    FilePairCase{"/srv/old-letsencrypt-copy", "/srv/old-letsencrypt-copy/fullchain.pem",
                                 "/srv/old-letsencrypt-copy/privkey.pem"},
                    FilePairCase{"letsencrypt/", "letsencrypt/fullchain.pem", "letsencrypt/privkey.pem"},
                    FilePairCase{"/srv/LetsEncrypt", "/srv/LetsEncrypt/cert.pem", "/srv/LetsEncrypt/key.pem"}));

// Times are set explicitly, as seconds plus nanoseconds, so that every case
// is exact whatever the file system's clock resolution.
struct Stamp {
    // Whole seconds of the file time. With nanoseconds defaulting to 0, a case written as {t0}
    // means exactly t0.000000000.
    long seconds;
    long nanoseconds = 0;
};

struct ChangeCase {
    const char* name;
    Stamp chain_before, key_before;  // when the baseline is taken
    Stamp chain_after, key_after;    // at the next check
    // Whether the second check_cert_changed, made after the "after" stamps are applied, should
    // report a change.
    bool changed;
};

class CertificateChange : public testing::TestWithParam<ChangeCase> {
protected:
    // Each case gets its own fresh directory, so one case's times cannot leak into another.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "simple_server_mtime_XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX inside pattern's own buffer, which is why directory
        // is taken from pattern only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory = pattern;
        // Both files must exist before any stat. They use the plain cert.pem and key.pem names
        // that the first table expects for a directory without "letsencrypt".
        for (const char* name : {"cert.pem", "key.pem"}) std::ofstream(directory + "/" + name) << name;
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    void set_times(Stamp chain, Stamp key) {
        stamp(directory + "/cert.pem", chain);
        stamp(directory + "/key.pem", key);
    }
    static void stamp(const std::string& path, Stamp time) {
        // utimensat takes access time then modification time. Both get the same stamp, so
        // whichever one the watcher reads, the value is the same.
        const timespec times[2] = {{time.seconds, time.nanoseconds}, {time.seconds, time.nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    std::string directory;
};

TEST_P(CertificateChange, OnlyALaterTimeOfEitherFileCounts) {
    const ChangeCase& c = GetParam();
    const security::TlsContext tls(directory, false);
    security::CertWatcher watcher(tls, false, nullptr);
    // A negative cert_mtime marks "no baseline yet". The first check must see it to know it is
    // only recording.
    ASSERT_LT(watcher.cert_mtime, 0);

    set_times(c.chain_before, c.key_before);
    EXPECT_FALSE(watcher.check_cert_changed()) << "the first check only records a baseline";
    const double baseline = watcher.cert_mtime;
    // The baseline is the later of the two files' times in fractional seconds. In
    // OlderFileOfThePairCatchesUpToTheNewer, the before stamps t0-100 and t0 give a baseline of
    // t0. After both become t0, the maximum is still t0, so no change is reported.
    EXPECT_DOUBLE_EQ(baseline, std::max(c.chain_before.seconds + c.chain_before.nanoseconds * 1e-9,
                                        c.key_before.seconds + c.key_before.nanoseconds * 1e-9));

    set_times(c.chain_after, c.key_after);
    EXPECT_EQ(watcher.check_cert_changed(), c.changed);
    if (c.changed) {
        EXPECT_GT(watcher.cert_mtime, baseline);
        // Once a later time has been seen, the record moves up to it. An immediate repeat with
        // unchanged files must therefore report false.
        EXPECT_FALSE(watcher.check_cert_changed()) << "the same change counts once";
    } else {
        EXPECT_EQ(watcher.cert_mtime, baseline) << "an equal or older time never moves the record";
    }
}

// A fixed whole-second base that every case offsets from. Only the differences between stamps
// matter.
constexpr long t0 = 1'700'000'000;

// HalfASecondLater shows that a rise of 500,000,000 ns counts, so sub-second parts take part in
// the comparison. TouchedToTheRecordedTime shows that reaching exactly the recorded t0 + 250 ns
// does not count.
INSTANTIATE_TEST_SUITE_P(
    Table, CertificateChange,
    testing::Values(ChangeCase{"NothingTouched", {t0}, {t0}, {t0}, {t0}, false},
                    ChangeCase{"ChainRewritten", {t0}, {t0}, {t0 + 60}, {t0}, true},
                    ChangeCase{"OnlyKeyRewritten", {t0}, {t0}, {t0}, {t0 + 60}, true},
                    ChangeCase{"HalfASecondLater", {t0, 0}, {t0, 0}, {t0, 500'000'000}, {t0, 0}, true},
                    ChangeCase{"OlderFileOfThePairCatchesUpToTheNewer", {t0 - 100}, {t0}, {t0}, {t0}, false},
                    ChangeCase{"RestoredWithOlderTimes", {t0}, {t0}, {t0 - 3600}, {t0 - 3600}, false},
                    ChangeCase{"TouchedToTheRecordedTime", {t0, 250}, {t0}, {t0, 250}, {t0, 250}, false}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// When stat fails on a file, check_cert_changed throws std::system_error and leaves cert_mtime at
// its initial negative value.
TEST(CertificateChangeCheck, AMissingFileIsAnErrorThatLeavesTheRecordAlone) {
    const security::TlsContext tls("/nonexistent/simple_server/certs", false);
    security::CertWatcher watcher(tls, false, nullptr);
    EXPECT_THROW(watcher.check_cert_changed(), std::system_error);
    EXPECT_LT(watcher.cert_mtime, 0);
}

}  // namespace
