#include "relay_server/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace zarn::relay_server {
namespace {

// Each entry moves the schema one version up; PRAGMA user_version counts the
// entries applied. Never edit an entry once released: append a new one.
const char* const kMigrations[] = {
    // 1: devices, provider services with their pairing authorities, caller
    // enrollments and operator allow grants. Times are Unix seconds.
    R"sql(
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  identity_key_sha256 TEXT,
  identity_certificate TEXT,
  token_sha256 TEXT NOT NULL UNIQUE,
  expires_at INTEGER,
  last_version INTEGER NOT NULL DEFAULT 0,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;
CREATE TABLE provider_services (
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  service TEXT NOT NULL,
  pairing_ca TEXT,
  pairing_ca_key_sha256 TEXT,
  PRIMARY KEY (device_id, service)
) STRICT;
CREATE TABLE caller_enrollments (
  caller_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  provider_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  service TEXT NOT NULL,
  service_certificate TEXT NOT NULL,
  authority_key_sha256 TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (caller_id, provider_id, service)
) STRICT;
CREATE INDEX caller_enrollments_by_provider ON caller_enrollments (provider_id, service);
CREATE TABLE allow_grants (
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  peer_id TEXT NOT NULL,
  service TEXT NOT NULL,
  PRIMARY KEY (device_id, peer_id, service)
) STRICT;
)sql",
};
// The number of migrations is the target schema version, so appending an entry raises it by one.
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

constexpr int kBusyTimeoutMs = 5000;

// Floors toward negative infinity rather than truncating, so 1.9 s gives 1 and -0.5 s gives -1.
std::int64_t unixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

WallTime fromUnixSeconds(std::int64_t s) { return WallTime(std::chrono::seconds(s)); }

Error sqliteError(sqlite3* db, std::string_view what) {
  return Error("relay database: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// A cached prepared statement in use: bindings and the cursor are reset when
// the handle goes out of scope, so the statement is ready for its next use.
class Query {
 public:
  // Borrows both pointers: the statement stays owned by the store's cache and is finalized there.
  Query(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // The moved-from handle gets a null statement, so only the surviving handle resets it on
  // destruction.
  Query(Query&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  Query& operator=(Query&&) = delete;
  ~Query() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }

  Query& bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary `string_view` may be bound and
    // dropped before `step`.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Query& bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Query& bindNull(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
  }
  Query& bindOptional(int index, std::string_view text) {
    // An empty string is stored as SQL NULL. `text()` reads NULL back as "", so empty and absent
    // round-trip to the same value, and `IS NOT NULL` tests in the queries mean "non-empty when
    // written through here".
    return text.empty() ? bindNull(index) : bind(index, text);
  }

  // True when a row is available, false when the statement is done.
  Result<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      return true;
    }
    if (rc == SQLITE_DONE) {
      return false;
    }
    return sqliteError(db_, "step");
  }
  // Runs a statement for its effect only; a returned row is ignored and only an error is reported.
  Status run() {
    ZARN_ASSIGN(bool row, step());
    (void)row;
    return okStatus();
  }

  std::string text(int column) const {
    // The text pointer is fetched before the byte count, and a NULL column yields an empty string
    // instead of a null pointer.
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    if (p == nullptr) {
      return {};
    }
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// The SQLite implementation of Store: one connection, serialised by a mutex,
// with prepared statements cached by their text. Owned through Store.
class SqliteStore final : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  ~SqliteStore() override {
    // Every cached statement must be finalized before the connection is closed.
    for (auto& [sql, stmt] : statements_) {
      sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db_);
  }

  Status initialize() {
    std::lock_guard lock(mu_);
    // Waits up to five seconds for another connection's lock before a statement fails with busy.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
    // Foreign keys are off per connection by default in SQLite; the schema's ON DELETE CASCADE and
    // REFERENCES checks depend on this.
    ZARN_TRY(exec("PRAGMA foreign_keys = ON"));
    ZARN_TRY(exec("PRAGMA synchronous = FULL"));
    {
      ZARN_ASSIGN(Query q, prepare("PRAGMA journal_mode = WAL"));
      ZARN_ASSIGN(bool row, q.step());
      if (!row || q.text(0) != "wal") {
        return Error("relay database: cannot switch to write-ahead logging");
      }
    }
    // BEGIN IMMEDIATE takes the write lock before reading user_version, so two processes opening
    // the same file cannot both apply the same migration; any migration error rolls the whole set
    // back.
    ZARN_TRY(exec("BEGIN IMMEDIATE"));
    Status migrated = migrate();
    if (!migrated.ok()) {
      (void)exec("ROLLBACK");
      return migrated;
    }
    return exec("COMMIT");
  }

  // A matching token is returned even for a revoked device, with the flag set, so the caller
  // decides how to answer; an unknown token gives an empty optional.
  Result<std::optional<DeviceAuth>> authenticate(std::string_view tokenSha256) override {
    std::lock_guard lock(mu_);
    ZARN_ASSIGN(Query q, prepare("SELECT id, revoked FROM devices WHERE token_sha256 = ?1"));
    q.bind(1, tokenSha256);
    ZARN_ASSIGN(bool row, q.step());
    if (!row) {
      return std::optional<DeviceAuth>();
    }
    return std::optional<DeviceAuth>(DeviceAuth{q.text(0), q.integer(1) != 0});
  }

  Result<bool> mayAccept(std::string_view deviceId, std::string_view service, WallTime now) override {
    std::lock_guard lock(mu_);
    // A NULL expires_at makes `d.expires_at > ?3` not true, so a device with no expiry, such as a
    // caller created by `enrollCaller`, can never accept.
    ZARN_ASSIGN(Query q, prepare(R"sql(
SELECT 1 FROM devices d JOIN provider_services s ON s.device_id = d.id
WHERE d.id = ?1 AND s.service = ?2 AND d.revoked = 0 AND d.expires_at > ?3)sql"));
    q.bind(1, deviceId).bind(2, service).bind(3, unixSeconds(now));
    return q.step();
  }

  Result<bool> mayDial(std::string_view callerId, std::string_view target, std::string_view service,
                       WallTime now) override {
    std::lock_guard lock(mu_);
    // The target must serve the service now; the caller must be live and hold
    // either an enrollment under the target's current authority or an
    // operator grant.
    ZARN_ASSIGN(Query q, prepare(R"sql(
SELECT 1 FROM devices c, devices t JOIN provider_services s ON s.device_id = t.id
WHERE c.id = ?1 AND t.id = ?2 AND s.service = ?3
  AND c.revoked = 0 AND (c.expires_at IS NULL OR c.expires_at > ?4)
  AND t.revoked = 0 AND t.expires_at > ?4
  AND (EXISTS (SELECT 1 FROM caller_enrollments e
               WHERE e.caller_id = c.id AND e.provider_id = t.id AND e.service = s.service
                 AND e.expires_at > ?4 AND e.authority_key_sha256 = s.pairing_ca_key_sha256)
       OR EXISTS (SELECT 1 FROM allow_grants g
                  WHERE g.device_id = c.id AND g.peer_id = t.id AND g.service = s.service)))sql"));
    q.bind(1, callerId).bind(2, target).bind(3, service).bind(4, unixSeconds(now));
    return q.step();
  }

  Result<bool> isRevoked(std::string_view deviceId) override {
    std::lock_guard lock(mu_);
    // An unknown id gives false, the same answer as a live device.
    ZARN_ASSIGN(Query q, prepare("SELECT 1 FROM devices WHERE id = ?1 AND revoked != 0"));
    q.bind(1, deviceId);
    return q.step();
  }

  Result<std::optional<PairingPublic>> lookupProvider(std::string_view providerId, std::string_view service,
                                                      WallTime now) override {
    std::lock_guard lock(mu_);
    // Both the identity certificate and the pairing authority must be present; a provider service
    // registered without either yields an empty optional.
    ZARN_ASSIGN(Query q, prepare(R"sql(
SELECT d.identity_certificate, s.pairing_ca, d.expires_at
FROM devices d JOIN provider_services s ON s.device_id = d.id
WHERE d.id = ?1 AND s.service = ?2 AND d.revoked = 0 AND d.expires_at > ?3
  AND s.pairing_ca IS NOT NULL AND d.identity_certificate IS NOT NULL)sql"));
    q.bind(1, providerId).bind(2, service).bind(3, unixSeconds(now));
    ZARN_ASSIGN(bool row, q.step());
    if (!row) {
      return std::optional<PairingPublic>();
    }
    return std::optional<PairingPublic>(PairingPublic{q.text(0), q.text(1), fromUnixSeconds(q.integer(2))});
  }

  Result<WriteOutcome> registerProvider(const ProviderRegistration& r, std::size_t maxDevices,
                                        WallTime now) override {
    std::lock_guard lock(mu_);
    return inTransaction([&]() -> Result<WriteOutcome> {
      ZARN_ASSIGN(std::optional<Existing> existing, loadDevice(r.deviceId));
      ZARN_ASSIGN(std::optional<WriteOutcome> refused,
                  checkBinding(existing, r.deviceId, r.identityKeySha256, r.tokenSha256, maxDevices));
      if (refused) {
        return *refused;
      }
      // Versions must strictly increase: with a stored last_version of 3, a registration carrying
      // 3 is stale. A new device skips this check. kStaleVersion is not committed, so
      // `inTransaction` rolls back.
      if (existing && r.version <= existing->lastVersion) {
        return WriteOutcome::kStaleVersion;
      }
      std::int64_t t = unixSeconds(now);
      // An empty key or certificate here overwrites the stored one with NULL; only
      // `importRegistration` keeps the previous values.
      ZARN_TRY(upsertDevice(existing.has_value(), r.deviceId, r.identityKeySha256, r.identityCertificate,
                            r.tokenSha256, unixSeconds(r.expiresAt), t));
      {
        // The version is written separately because `upsertDevice` is shared with
        // `importRegistration`, which does not track versions.
        ZARN_ASSIGN(Query q, prepare("UPDATE devices SET last_version = ?2 WHERE id = ?1"));
        ZARN_TRY(q.bind(1, r.deviceId).bind(2, r.version).run());
      }
      // Services are replaced wholesale; enrollments made under a now-changed authority digest
      // stop matching in `mayDial`.
      ZARN_TRY(replaceServices(r.deviceId, r.services));
      return existing ? WriteOutcome::kUpdated : WriteOutcome::kCreated;
    });
  }

  Result<WriteOutcome> enrollCaller(const CallerEnrollment& e, std::size_t maxDevices,
                                    WallTime now) override {
    std::lock_guard lock(mu_);
    return inTransaction([&]() -> Result<WriteOutcome> {
      ZARN_ASSIGN(std::optional<Existing> existing, loadDevice(e.callerId));
      ZARN_ASSIGN(std::optional<WriteOutcome> refused,
                  checkBinding(existing, e.callerId, e.identityKeySha256, e.tokenSha256, maxDevices));
      if (refused) {
        return *refused;
      }
      std::int64_t t = unixSeconds(now);
      {
        // The authority the certificate was checked against must still be
        // the live provider's, or a re-registration raced this enrollment.
        ZARN_ASSIGN(Query q, prepare(R"sql(
SELECT 1 FROM devices d JOIN provider_services s ON s.device_id = d.id
WHERE d.id = ?1 AND s.service = ?2 AND d.revoked = 0 AND d.expires_at > ?3
  AND s.pairing_ca_key_sha256 = ?4)sql"));
        q.bind(1, e.providerId).bind(2, e.service).bind(3, t).bind(4, e.authorityKeySha256);
        ZARN_ASSIGN(bool live, q.step());
        if (!live) {
          return WriteOutcome::kProviderUnavailable;
        }
      }
      // An existing row keeps its certificate and expiry; a new caller row gets NULL for both,
      // which `mayDial` accepts for callers.
      if (existing) {
        ZARN_ASSIGN(Query q, prepare(R"sql(
UPDATE devices SET identity_key_sha256 = ?2, token_sha256 = ?3, updated_at = ?4 WHERE id = ?1)sql"));
        ZARN_TRY(q.bind(1, e.callerId).bind(2, e.identityKeySha256).bind(3, e.tokenSha256).bind(4, t).run());
      } else {
        ZARN_ASSIGN(Query q, prepare(R"sql(
INSERT INTO devices (id, identity_key_sha256, token_sha256, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?4))sql"));
        ZARN_TRY(q.bind(1, e.callerId).bind(2, e.identityKeySha256).bind(3, e.tokenSha256).bind(4, t).run());
      }
      // An existing enrollment for the same caller, provider and service is overwritten in place,
      // keeping its created_at.
      ZARN_ASSIGN(Query q, prepare(R"sql(
INSERT INTO caller_enrollments (caller_id, provider_id, service, service_certificate,
                                authority_key_sha256, expires_at, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)
ON CONFLICT (caller_id, provider_id, service) DO UPDATE SET
  service_certificate = excluded.service_certificate,
  authority_key_sha256 = excluded.authority_key_sha256,
  expires_at = excluded.expires_at, updated_at = excluded.updated_at)sql"));
      q.bind(1, e.callerId).bind(2, e.providerId).bind(3, e.service).bind(4, e.serviceCertificate);
      q.bind(5, e.authorityKeySha256).bind(6, unixSeconds(e.expiresAt)).bind(7, t);
      ZARN_TRY(q.run());
      // The outcome describes the caller's device row, not the enrollment row: re-enrolling a
      // known caller with a new provider still reports kUpdated.
      return existing ? WriteOutcome::kUpdated : WriteOutcome::kCreated;
    });
  }

  Result<WriteOutcome> importRegistration(const ImportedRegistration& r, WallTime now) override {
    std::lock_guard lock(mu_);
    return inTransaction([&]() -> Result<WriteOutcome> {
      ZARN_ASSIGN(std::optional<Existing> existing, loadDevice(r.deviceId));
      ZARN_ASSIGN(std::optional<WriteOutcome> refused,
                  checkBinding(existing, r.deviceId, r.identityKeySha256, r.tokenSha256, SIZE_MAX));
      if (refused) {
        return *refused;
      }
      std::string key = r.identityKeySha256;
      std::string certificate = r.identityCertificate;
      if (existing && key.empty()) {
        // A document without pairing entries says nothing about the key: keep what is known.
        key = existing->identityKeySha256;
        certificate = existing->identityCertificate;
      }
      std::int64_t t = unixSeconds(now);
      // Imports leave last_version untouched, so a later `registerProvider` still compares against
      // the last registered version.
      ZARN_TRY(upsertDevice(existing.has_value(), r.deviceId, key, certificate, r.tokenSha256,
                            unixSeconds(r.expiresAt), t));
      ZARN_TRY(replaceServices(r.deviceId, r.services));
      {
        // Grants are replaced wholesale by the document's list, and INSERT OR IGNORE collapses
        // duplicate peer and service pairs in it.
        ZARN_ASSIGN(Query q, prepare("DELETE FROM allow_grants WHERE device_id = ?1"));
        ZARN_TRY(q.bind(1, r.deviceId).run());
      }
      for (const auto& [peer, service] : r.allow) {
        ZARN_ASSIGN(Query q, prepare("INSERT OR IGNORE INTO allow_grants (device_id, peer_id, service) "
                                     "VALUES (?1, ?2, ?3)"));
        ZARN_TRY(q.bind(1, r.deviceId).bind(2, peer).bind(3, service).run());
      }
      return existing ? WriteOutcome::kUpdated : WriteOutcome::kCreated;
    });
  }

  Result<bool> revoke(std::string_view deviceId, WallTime now) override {
    std::lock_guard lock(mu_);
    // Uses its own transaction rather than `inTransaction` because its result is a bool, not a
    // WriteOutcome.
    ZARN_TRY(exec("BEGIN IMMEDIATE"));
    Result<bool> result = [&]() -> Result<bool> {
      ZARN_ASSIGN(Query q, prepare("UPDATE devices SET revoked = 1, updated_at = ?2 WHERE id = ?1"));
      ZARN_TRY(q.bind(1, deviceId).bind(2, unixSeconds(now)).run());
      // sqlite3_changes counts rows matched by this UPDATE, so an already revoked device still
      // gives true and only an unknown id gives false. The row is kept, so nothing cascades.
      return sqlite3_changes(db_) > 0;
    }();
    if (!result.ok()) {
      (void)exec("ROLLBACK");
      return result;
    }
    ZARN_TRY(exec("COMMIT"));
    return result;
  }

  Result<std::size_t> deviceCount() override {
    std::lock_guard lock(mu_);
    // The count includes revoked and expired devices.
    return countDevices();
  }

  Result<std::vector<DeviceSummary>> listDevices() override {
    std::lock_guard lock(mu_);
    // One read transaction, so the listing is a consistent snapshot.
    ZARN_TRY(exec("BEGIN"));
    Result<std::vector<DeviceSummary>> result = readDevices();
    (void)exec("COMMIT");
    return result;
  }

 private:
  // A device row as the write paths need it; NULL columns arrive as empty strings.
  struct Existing {
    std::string identityKeySha256;
    std::string identityCertificate;
    std::string tokenSha256;
    std::int64_t lastVersion = 0;
    bool revoked = false;
  };

  Status exec(const char* sql) {
    char* message = nullptr;
    // SQLite allocates the error message, so it is freed here; freeing a null pointer is harmless.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      return Error("relay database: " + text);
    }
    return okStatus();
  }

  Result<Query> prepare(const char* sql) {
    // The cache is keyed by SQL text, so two live `Query` handles for the same text share one
    // statement and one cursor. A caller must finish one before preparing the same text again.
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
      sqlite3_stmt* stmt = nullptr;
      // A failed prepare is not cached, so the next call retries it.
      if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        return sqliteError(db_, "prepare");
      }
      it = statements_.emplace(sql, stmt).first;
    }
    return Result<Query>(Query(db_, it->second));
  }

  // Runs `body` inside BEGIN IMMEDIATE (the write lock is taken up front, so
  // two writers never deadlock upgrading a read). Only a kCreated or kUpdated
  // outcome is committed; a refusal or an error rolls back.
  template <class Body>
  Result<WriteOutcome> inTransaction(Body body) {
    // Refusal outcomes are ordinary results, not errors, so the caller sees them even though their
    // changes are discarded.
    ZARN_TRY(exec("BEGIN IMMEDIATE"));
    Result<WriteOutcome> outcome = body();
    if (outcome.ok() && (*outcome == WriteOutcome::kCreated || *outcome == WriteOutcome::kUpdated)) {
      Status committed = exec("COMMIT");
      if (!committed.ok()) {
        (void)exec("ROLLBACK");
        // When COMMIT fails, the transaction is rolled back explicitly, and the commit error
        // replaces the outcome.
        return committed.error();
      }
      return outcome;
    }
    (void)exec("ROLLBACK");
    return outcome;
  }

  Status migrate() {
    int version = 0;
    {
      // A fresh file reports user_version 0. With one migration, entry 0 runs and the version
      // becomes 1; a file already at 1 runs nothing.
      ZARN_ASSIGN(Query q, prepare("PRAGMA user_version"));
      ZARN_ASSIGN(bool row, q.step());
      version = row ? static_cast<int>(q.integer(0)) : 0;
    }
    // A file migrated by a newer build is refused rather than used with a schema this code does
    // not know.
    if (version > kSchemaVersion) {
      return Error("relay database schema version " + std::to_string(version) +
                   " is newer than this relay supports (" + std::to_string(kSchemaVersion) + ")");
    }
    for (int v = version; v < kSchemaVersion; ++v) {
      ZARN_TRY(exec(kMigrations[v]));
    }
    if (version != kSchemaVersion) {
      std::string pragma = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
      ZARN_TRY(exec(pragma.c_str()));
    }
    return okStatus();
  }

  Result<std::optional<Existing>> loadDevice(std::string_view id) {
    ZARN_ASSIGN(Query q, prepare(R"sql(
SELECT identity_key_sha256, identity_certificate, token_sha256, last_version, revoked
FROM devices WHERE id = ?1)sql"));
    q.bind(1, id);
    ZARN_ASSIGN(bool row, q.step());
    if (!row) {
      return std::optional<Existing>();
    }
    return std::optional<Existing>(
        Existing{q.text(0), q.text(1), q.text(2), q.integer(3), q.integer(4) != 0});
  }

  // The refusals shared by every write that names a device: revoked, bound to
  // another key, a token digest owned by someone else, or no room for a new device.
  Result<std::optional<WriteOutcome>> checkBinding(const std::optional<Existing>& existing,
                                                   std::string_view id, std::string_view keySha256,
                                                   std::string_view tokenSha256, std::size_t maxDevices) {
    // The key check applies only when both sides are known: a stored empty key accepts any new
    // key, and an empty new key never conflicts.
    if (existing) {
      if (existing->revoked) {
        return std::optional<WriteOutcome>(WriteOutcome::kRevoked);
      }
      if (!existing->identityKeySha256.empty() && !keySha256.empty() &&
          existing->identityKeySha256 != keySha256) {
        return std::optional<WriteOutcome>(WriteOutcome::kIdentityMismatch);
      }
    }
    {
      // The UNIQUE constraint on token_sha256 would also reject this, but as a SQL error; checking
      // first turns it into kTokenConflict.
      ZARN_ASSIGN(Query q, prepare("SELECT 1 FROM devices WHERE token_sha256 = ?1 AND id != ?2"));
      q.bind(1, tokenSha256).bind(2, id);
      ZARN_ASSIGN(bool taken, q.step());
      if (taken) {
        return std::optional<WriteOutcome>(WriteOutcome::kTokenConflict);
      }
    }
    // Capacity limits only new devices. With maxDevices 100000 and 100000 rows, a new id is
    // refused while existing devices can still be updated.
    if (!existing) {
      ZARN_ASSIGN(std::size_t count, countDevices());
      if (count >= maxDevices) {
        return std::optional<WriteOutcome>(WriteOutcome::kCapacity);
      }
    }
    return std::optional<WriteOutcome>();
  }

  Status upsertDevice(bool exists, std::string_view id, std::string_view keySha256,
                      std::string_view certificate, std::string_view tokenSha256, std::int64_t expiresAt,
                      std::int64_t now) {
    if (exists) {
      ZARN_ASSIGN(Query q, prepare(R"sql(
UPDATE devices SET identity_key_sha256 = ?2, identity_certificate = ?3, token_sha256 = ?4,
                   expires_at = ?5, updated_at = ?6 WHERE id = ?1)sql"));
      q.bind(1, id).bindOptional(2, keySha256).bindOptional(3, certificate).bind(4, tokenSha256);
      return q.bind(5, expiresAt).bind(6, now).run();
    }
    ZARN_ASSIGN(Query q, prepare(R"sql(
INSERT INTO devices (id, identity_key_sha256, identity_certificate, token_sha256, expires_at,
                     created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6))sql"));
    q.bind(1, id).bindOptional(2, keySha256).bindOptional(3, certificate).bind(4, tokenSha256);
    return q.bind(5, expiresAt).bind(6, now).run();
  }

  Status replaceServices(std::string_view id, const std::vector<ProviderService>& services) {
    {
      // Deleting first makes the service list exactly the given one; an empty vector leaves the
      // device with no services.
      ZARN_ASSIGN(Query q, prepare("DELETE FROM provider_services WHERE device_id = ?1"));
      ZARN_TRY(q.bind(1, id).run());
    }
    for (const ProviderService& s : services) {
      ZARN_ASSIGN(Query q, prepare(R"sql(
INSERT INTO provider_services (device_id, service, pairing_ca, pairing_ca_key_sha256)
VALUES (?1, ?2, ?3, ?4))sql"));
      q.bind(1, id).bind(2, s.service).bindOptional(3, s.caCertificate).bindOptional(4, s.caKeySha256);
      ZARN_TRY(q.run());
    }
    return okStatus();
  }

  Result<std::size_t> countDevices() {
    ZARN_ASSIGN(Query q, prepare("SELECT count(*) FROM devices"));
    ZARN_ASSIGN(bool row, q.step());
    return row ? static_cast<std::size_t>(q.integer(0)) : std::size_t{0};
  }

  // Builds summaries in four passes joined through `index`, which maps each id to its position in
  // `devices`.
  Result<std::vector<DeviceSummary>> readDevices() {
    std::vector<DeviceSummary> devices;
    std::map<std::string, std::size_t> index;
    {
      // All four queries read one snapshot because `listDevices` wraps them in a single read
      // transaction.
      ZARN_ASSIGN(Query q, prepare(R"sql(
SELECT id, token_sha256, expires_at, revoked, identity_key_sha256 IS NOT NULL, last_version,
       created_at, updated_at
FROM devices ORDER BY id)sql"));
      for (;;) {
        ZARN_ASSIGN(bool row, q.step());
        if (!row) {
          break;
        }
        DeviceSummary d;
        d.id = q.text(0);
        d.tokenSha256 = q.text(1);
        // A NULL expiry leaves `expiresAt` at its default value.
        if (!q.isNull(2)) {
          d.expiresAt = fromUnixSeconds(q.integer(2));
        }
        d.revoked = q.integer(3) != 0;
        d.identityKnown = q.integer(4) != 0;
        d.lastVersion = q.integer(5);
        d.createdAt = fromUnixSeconds(q.integer(6));
        d.updatedAt = fromUnixSeconds(q.integer(7));
        index[d.id] = devices.size();
        devices.push_back(std::move(d));
      }
    }
    {
      ZARN_ASSIGN(Query q, prepare(R"sql(
SELECT device_id, service, pairing_ca IS NOT NULL FROM provider_services ORDER BY device_id, service)sql"));
      for (;;) {
        ZARN_ASSIGN(bool row, q.step());
        if (!row) {
          break;
        }
        // With foreign keys enforced, every device_id refers to a row from the first pass, which
        // `index.at` needs, since it throws on a missing key.
        DeviceSummary& d = devices[index.at(q.text(0))];
        d.services.push_back(q.text(1));
        if (q.integer(2) != 0) {
          d.pairingServices.push_back(q.text(1));
        }
      }
    }
    {
      ZARN_ASSIGN(Query q, prepare(R"sql(
SELECT caller_id, provider_id, service, expires_at FROM caller_enrollments
ORDER BY caller_id, provider_id, service)sql"));
      for (;;) {
        ZARN_ASSIGN(bool row, q.step());
        if (!row) {
          break;
        }
        devices[index.at(q.text(0))].enrollments.push_back(
            EnrollmentSummary{q.text(1), q.text(2), fromUnixSeconds(q.integer(3))});
      }
    }
    {
      // Only the number of grants per device is reported; devices with no grants keep their
      // default count.
      ZARN_ASSIGN(Query q, prepare("SELECT device_id, count(*) FROM allow_grants GROUP BY device_id"));
      for (;;) {
        ZARN_ASSIGN(bool row, q.step());
        if (!row) {
          break;
        }
        devices[index.at(q.text(0))].allowCount = static_cast<std::size_t>(q.integer(1));
      }
    }
    return devices;
  }

  std::mutex mu_;
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

}  // namespace

std::string Store::databasePath(const std::string& dataDir) {
  // The database is always the file relay.db directly inside the data directory.
  return (std::filesystem::path(dataDir) / "relay.db").string();
}

Result<std::unique_ptr<Store>> Store::open(const std::string& dataDir) {
  if (dataDir.empty()) {
    return Error("relay data directory is not set");
  }
  std::error_code ec;
  std::filesystem::path dir(dataDir);
  if (dir.has_parent_path()) {
    // Errors creating parent directories are ignored here; the mkdir below reports any failure
    // that matters.
    std::filesystem::create_directories(dir.parent_path(), ec);
  }
  // Only the data directory itself is created owner-only; an existing directory is accepted with
  // whatever mode it already has.
  if (::mkdir(dataDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::fromErrno("create " + dataDir + ": ", errno);
  }
  std::string path = databasePath(dataDir);
  // Create the file owner-only before SQLite sees it; the WAL and shared
  // memory files inherit its permissions.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Error::fromErrno("open " + path + ": ", errno);
  }
  ::close(fd);

  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX skips SQLite's own connection locking because `SqliteStore` serializes all
  // use with its own mutex.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still allocate a handle that carries the message; `sqlite3_close_v2`
    // accepts a null handle when it did not.
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Error("relay database: open " + path + ": " + text);
  }
  auto store = std::make_unique<SqliteStore>(db);
  // Initialization failure destroys the store, which closes the connection before the error is
  // returned.
  ZARN_TRY(store->initialize());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace zarn::relay_server
