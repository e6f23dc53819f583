/*
 * Tests Store against a real SQLite database in a temporary directory: file permissions, refusal
 * of a newer schema, dial rights from imported allow lists, refused provider writes that must
 * leave state unchanged, and concurrent registration over two connections. Each fixture open()
 * builds an independent Store on the same data directory, so a write through one must be visible
 * to another without reopening. Time is fixed per test (now_ and a 24-hour expiry), which makes
 * the expiry checks deterministic.
 */
#include "relay_server/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "relay_server/enrollment_testing.h"

namespace zarn::relay_server {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// 64 copies of one character, the length of a hex SHA-256 digest; different characters give
// distinct token digests.
std::string digest(char c) { return std::string(64, c); }

// Builds a version-1 registration whose identity key digest is derived from the ID, so repeated
// registrations of one ID agree on the key unless a test overrides it; every service gets the same
// authority strings "ca" and "ca-key".
ProviderRegistration provider(std::string id, std::string token, WallTime expiresAt,
                              std::vector<std::string> services = {"ssh"}) {
  ProviderRegistration r;
  r.deviceId = std::move(id);
  r.identityKeySha256 = digest('k') + r.deviceId;
  r.identityCertificate = "certificate of " + r.deviceId;
  r.tokenSha256 = std::move(token);
  r.expiresAt = expiresAt;
  r.version = 1;
  for (std::string& s : services) {
    r.services.push_back(ProviderService{std::move(s), "ca", "ca-key"});
  }
  return r;
}

class StoreTest : public ::testing::Test {
 protected:
  // Every call opens a new Store on the same directory; calling it twice gives two connections to
  // one database.
  std::unique_ptr<Store> open() { return orThrow(Store::open(dir_.sub("data"))); }

  TempDir dir_;
  WallTime now_ = WallTime(WallClock::now());
  // A registration whose expiry equals the query time counts as ended, as the dial at expiresAt_
  // below shows.
  WallTime expiresAt_ = now_ + 24h;
};

TEST_F(StoreTest, CreatesAPrivateDirectoryAndDatabase) {
  std::unique_ptr<Store> store = open();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.sub("data").c_str(), &st), 0);
  // Only the permission bits are compared; the file-type bits of st_mode are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(Store::databasePath(dir_.sub("data")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, RefusesADatabaseFromANewerRelay) {
  // Creates the database and closes the Store at once, so the raw sqlite3 connection below is the
  // only writer of user_version.
  open().reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Store::databasePath(dir_.sub("data")).c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  Result<std::unique_ptr<Store>> reopened = Store::open(dir_.sub("data"));
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error().message(),
            "relay database schema version 99 is newer than this relay supports (1)");
}

TEST_F(StoreTest, AllowGrantsLetACallerDialOnlyALiveTargetThatServes) {
  std::unique_ptr<Store> store = open();
  ASSERT_EQ(store->registerProvider(provider("prov", digest('1'), expiresAt_), 10, now_).value(),
            WriteOutcome::kCreated);
  ImportedRegistration caller;
  caller.deviceId = "laptop";
  caller.tokenSha256 = digest('2');
  caller.expiresAt = expiresAt_;
  // The grant for web is recorded, but prov registered only ssh, so a grant alone does not make a
  // dial possible.
  caller.allow = {{"prov", "ssh"}, {"prov", "web"}};
  ASSERT_EQ(store->importRegistration(caller, now_).value(), WriteOutcome::kCreated);

  EXPECT_TRUE(store->mayDial("laptop", "prov", "ssh", now_).value());
  EXPECT_FALSE(store->mayDial("laptop", "prov", "web", now_).value()) << "the target does not serve web";
  // Grants are one-way: laptop's list lets laptop dial prov, not the reverse.
  EXPECT_FALSE(store->mayDial("prov", "laptop", "ssh", now_).value());
  EXPECT_FALSE(store->mayDial("laptop", "prov", "ssh", expiresAt_).value()) << "both registrations ended";
  EXPECT_FALSE(store->mayDial("ghost", "prov", "ssh", now_).value());

  // A second Store on the same directory is the operator's process.
  ASSERT_TRUE(open()->revoke("prov", now_).value());
  // The revocation committed by the other Store is seen here with no reopen or cache refresh.
  EXPECT_FALSE(store->mayDial("laptop", "prov", "ssh", now_).value());
  EXPECT_FALSE(store->mayAccept("prov", "ssh", now_).value());
}

TEST_F(StoreTest, RefusedWritesChangeNothing) {
  std::unique_ptr<Store> store = open();
  ASSERT_EQ(store->registerProvider(provider("prov", digest('1'), expiresAt_), 10, now_).value(),
            WriteOutcome::kCreated);
  ASSERT_EQ(store->registerProvider(provider("other", digest('2'), expiresAt_), 10, now_).value(),
            WriteOutcome::kCreated);

  // Version 5 is newer, but digest('2') already belongs to "other", so the write is refused with
  // kTokenConflict.
  ProviderRegistration conflict = provider("prov", digest('2'), expiresAt_, {"web"});
  conflict.version = 5;
  EXPECT_EQ(store->registerProvider(conflict, 10, now_).value(), WriteOutcome::kTokenConflict);
  // Version 1 equals the last accepted version; it must be strictly greater.
  ProviderRegistration stale = provider("prov", digest('1'), expiresAt_, {"web"});
  EXPECT_EQ(store->registerProvider(stale, 10, now_).value(), WriteOutcome::kStaleVersion);
  // A newer version with a different identity key is refused because "prov" is already bound to
  // its first key.
  ProviderRegistration rekeyed = provider("prov", digest('1'), expiresAt_, {"web"});
  rekeyed.identityKeySha256 = digest('x');
  rekeyed.version = 6;
  EXPECT_EQ(store->registerProvider(rekeyed, 10, now_).value(), WriteOutcome::kIdentityMismatch);

  EXPECT_TRUE(store->mayAccept("prov", "ssh", now_).value());
  EXPECT_FALSE(store->mayAccept("prov", "web", now_).value());
  EXPECT_EQ(store->authenticate(digest('2')).value()->deviceId, "other");
  // Version 5 was never accepted.
  conflict.tokenSha256 = digest('1');
  // Had the refused version-5 attempt advanced the last accepted version, this resend would be
  // stale instead of updating.
  EXPECT_EQ(store->registerProvider(conflict, 10, now_).value(), WriteOutcome::kUpdated);
}

// Four threads, two per Store, each create 20 providers: 80 devices in all. IDs differ by thread
// and index and tokens are the SHA-256 of the ID, so no write can hit a token conflict.
TEST_F(StoreTest, ConcurrentWritersOnTwoConnectionsLoseNothing) {
  std::unique_ptr<Store> a = open();
  std::unique_ptr<Store> b = open();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Store& store = t % 2 == 0 ? *a : *b;
      for (int i = 0; i < kPerThread; ++i) {
        std::string id = "dev-" + std::to_string(t) + "-" + std::to_string(i);
        std::string token = hexEncode(crypto::sha256(id));
        Result<WriteOutcome> r = store.registerProvider(provider(id, token, expiresAt_), 1000, now_);
        // Each write must report kCreated and be visible at once through the same Store.
        if (!r.ok() || *r != WriteOutcome::kCreated || !store.mayAccept(id, "ssh", now_).value()) {
          // Each thread counts only into its own slot, so the threads share no counter.
          ++failures[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(a->deviceCount().value(), static_cast<std::size_t>(kThreads * kPerThread));
  // A third Store lists all 80 devices, so every write was committed to the file.
  EXPECT_EQ(open()->listDevices().value().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace zarn::relay_server
