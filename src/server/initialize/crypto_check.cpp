/*
 * Decides whether the configured key still opens what the console database holds sealed, and turns
 * the answer into a start-up decision or a one-line report. CheckCryptoKey looks up which columns
 * exist, then lets a stored check value decide alone. Without one it tries the key on the stored
 * credentials, and writes a check value only if that does not rule the key out. EnsureCryptoKey
 * runs this with writing on and panics on a mismatch; CheckCryptoKeyLine runs it read-only and
 * returns 0 or 1. Nothing is cached between calls.
 */
#include "server/initialize/crypto_check.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>

#include "base/global/global.hpp"
#include "base/utils/secret.hpp"

namespace server::initialize {

namespace {

// What the check value holds in the clear. Only whether it opens matters; the text just makes a
// check value that opens to something else a mismatch as well.
constexpr std::string_view kCheckPlain = "quillon crypto.key check v1";
// The one row of the table.
constexpr int kCheckRowId = 1;
// Ids of unreadable credentials named in a message at most.
constexpr std::size_t kNamedAtMost = 10;

struct CredentialTable {
  std::string_view table;
  std::string_view what;
};
// Every table holding credentials sealed with the key, each in a `password` column.
constexpr CredentialTable kCredentialTables[] = {{"t_machine", "机器"}, {"t_db", "数据库"}, {"t_redis", "Redis"}};

// Which setting holds the key in use, for messages that tell the operator where to put the right one.
std::string KeySource(const base::config::Config& conf) {
  auto fromEnv = [&](std::string_view name) {
    return std::find(conf.FromEnvironment.begin(), conf.FromEnvironment.end(), name) != conf.FromEnvironment.end();
  };
  const std::string& file = base::config::GetCmdConfigParam().ConfigFilePath;
  // A key set explicitly wins over the derived one. This order has to agree with the choice
  // MakeSecretBox makes, or the message sends the operator to the wrong setting.
  if (!conf.Crypto.Key.empty())
    return fromEnv("QUILLON_CRYPTO_KEY") ? "当前密钥取自环境变量 QUILLON_CRYPTO_KEY"
                                         : fmt::format("当前密钥取自配置项 crypto.key ({})", file);
  return fmt::format("当前密钥由 jwt.key ({}) 派生, 因为 crypto.key 与 QUILLON_CRYPTO_KEY 均未设置",
                     fromEnv("QUILLON_JWT_KEY") ? std::string("取自环境变量 QUILLON_JWT_KEY") : "配置项, " + file);
}

const char kRestoreHint[] = "请换回加密它们时的密钥 (软件包安装的在 /etc/quillon/secrets.env, 或其备份) 后再启动";

// "table.column" of the check table and the credential tables that exist in the database.
std::set<std::string> PresentColumns(base::mysql::Pool& db) {
  // Names and placeholders grow together: the check table plus three credential tables give four
  // arguments and "?, ?, ?, ?". A table added to kCredentialTables needs no change here.
  std::vector<base::mysql::Arg> names{std::string(kCryptoCheckTable)};
  std::string marks = "?";
  for (const auto& t : kCredentialTables) {
    names.emplace_back(std::string(t.table));
    marks += ", ?";
  }
  // A missing table simply yields no rows here, while selecting from it directly would be an
  // error.
  auto r = db.Exec(fmt::format("SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                               "DATABASE() AND TABLE_NAME IN ({})",
                               marks),
                   names);
  std::set<std::string> out;
  for (const auto& row : r.rows)
    if (row.size() >= 2 && row[0] && row[1]) out.insert(*row[0] + "." + *row[1]);
  return out;
}

// After a scan, sealed equals opened plus the size of unreadable; passwords stored unsealed are in
// none of them.
struct CredentialScan {
  int sealed = 0;
  int opened = 0;
  std::vector<std::string> counts;      // "机器 2" per table with sealed credentials
  std::vector<std::string> unreadable;  // "t_machine id 3"
};

CredentialScan ScanCredentials(base::mysql::Pool& db, const base::utils::SecretBox& box,
                               const std::set<std::string>& present) {
  CredentialScan scan;
  for (const auto& t : kCredentialTables) {
    // An older database may lack a table; querying it would throw and end the whole check.
    if (!present.count(std::string(t.table) + ".password")) continue;
    // Table names are fixed above, never outside input.
    auto r = db.Exec(fmt::format("SELECT id, password FROM `{}` WHERE password LIKE '{}%' ORDER BY id", t.table,
                                 base::utils::SecretBox::kPrefix));
    int sealedHere = 0;
    for (const auto& row : r.rows) {
      // LIKE only narrows the rows and can match more loosely than this test, for instance under a
      // case-insensitive collation. IsSealed has the last word, so a plain password is not counted
      // as unreadable.
      if (row.size() < 2 || !row[1] || !base::utils::SecretBox::IsSealed(*row[1])) continue;
      ++sealedHere;
      try {
        std::string plain = box.Open(*row[1]);
        // Only whether it opens matters, so the password is wiped before the string gives its
        // memory back.
        OPENSSL_cleanse(plain.data(), plain.size());
        ++scan.opened;
      } catch (const base::utils::SecretError&) {
        // One credential that does not open must not end the scan: the callers need to tell "none
        // opens" from "some open". Other exceptions still propagate.
        scan.unreadable.push_back(fmt::format("{} id {}", t.table, row[0].value_or("?")));
      }
    }
    scan.sealed += sealedHere;
    if (sealedHere > 0) scan.counts.push_back(fmt::format("{} {}", t.what, sealedHere));
  }
  return scan;
}

// The check value as stored, or nothing.
std::optional<std::string> StoredCheckValue(base::mysql::Pool& db) {
  // Fails if the table is missing, so CheckCryptoKey calls it only after finding the `sealed`
  // column.
  auto r = db.Exec(fmt::format("SELECT sealed FROM `{}` WHERE id = {}", kCryptoCheckTable, kCheckRowId));
  if (r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) return std::nullopt;
  return *r.rows[0][0];
}

// False both when the value cannot be opened and when it opens to some other text; callers treat
// the two alike.
bool Opens(const base::utils::SecretBox& box, const std::string& sealed) {
  try {
    return box.Open(sealed) == kCheckPlain;
  } catch (const base::utils::SecretError&) {
    return false;
  }
}

std::string CheckValueMismatch(const std::string& source) {
  return fmt::format(
      "凭据密钥不匹配: 控制台数据库中的核对值无法用当前密钥解开, 存储的机器、数据库与 Redis 密码是用另一个密钥加密的。{}; {}",
      source, kRestoreHint);
}

// Meant for a scan with sealed above 0. Two machines and one Redis give a total of 3 and the list
// "机器 2, Redis 1".
std::string NoneOpens(const CredentialScan& scan, const std::string& source) {
  return fmt::format("凭据密钥不匹配: 存储的 {} 个加密凭据 ({}) 都无法用当前密钥解开, 它们是用另一个密钥加密的。{}; {}",
                     scan.sealed, fmt::join(scan.counts, ", "), source, kRestoreHint);
}

// Takes a copy, so the caller's list stays whole. With 12 names the first 10 remain and "另 2 个" is
// appended; with exactly 10 nothing changes.
std::vector<std::string> FirstNamed(std::vector<std::string> names) {
  if (names.size() > kNamedAtMost) {
    const auto more = names.size() - kNamedAtMost;
    names.resize(kNamedAtMost);
    names.push_back(fmt::format("另 {} 个", more));
  }
  return names;
}

// The count comes from the full list, only the names are shortened.
std::string UnreadableNote(const std::vector<std::string>& unreadable) {
  return fmt::format("{} 个存储的凭据无法用当前密钥解开 ({}): 它们来自更早的密钥, 重新保存这些记录前无法使用",
                     unreadable.size(), fmt::join(FirstNamed(unreadable), ", "));
}

}  // namespace

CryptoCheck CheckCryptoKey(base::mysql::Pool& db, const base::config::Config& conf, bool write) {
  const auto box = base::utils::MakeSecretBox(conf).box;
  const std::string source = KeySource(conf);
  const auto present = PresentColumns(db);
  CryptoCheck out;

  // Looks for the column, not just the table, because StoredCheckValue selects it.
  if (!present.count(std::string(kCryptoCheckTable) + ".sealed")) {
    out.state = CryptoCheck::State::kNoTable;
    out.message = fmt::format(
        "缺少表 {}, 无法核对凭据密钥: 请对控制台数据库运行迁移 {} (源码中 db/migrations/, 软件包中 "
        "/usr/share/quillon/migrations/)",
        kCryptoCheckTable, kCryptoCheckMigration);
    // This scan only extends the message. The state stays kNoTable even when nothing opens, so
    // EnsureCryptoKey warns and goes on.
    const auto scan = ScanCredentials(db, box, present);
    if (scan.sealed > 0 && scan.opened == 0)
      out.message += fmt::format("; 另外存储的 {} 个加密凭据都无法用当前密钥解开 ({})", scan.sealed, source);
    return out;
  }

  // A stored value settles the matter without a scan, so `unreadable` stays empty on this path,
  // even if some older credentials do not open.
  if (auto stored = StoredCheckValue(db)) {
    out.state = Opens(box, *stored) ? CryptoCheck::State::kMatches : CryptoCheck::State::kMismatch;
    out.message = out.state == CryptoCheck::State::kMatches ? fmt::format("凭据密钥与核对值一致 ({})", source)
                                                            : CheckValueMismatch(source);
    return out;
  }

  auto scan = ScanCredentials(db, box, present);
  // With 3 sealed and 0 opened the key is taken as wrong. With 3 and 1 it is accepted and the
  // other two are listed as unreadable; with none sealed there is nothing to contradict it. This
  // must come before the insert, or a wrong key would be recorded as the right one.
  if (scan.sealed > 0 && scan.opened == 0) {
    out.state = CryptoCheck::State::kMismatch;
    out.message = NoneOpens(scan, source);
    return out;
  }
  out.unreadable = std::move(scan.unreadable);
  // Placed after the scan so that a read-only run reports the same mismatch a start would.
  if (!write) {
    out.state = CryptoCheck::State::kNotStored;
    out.message = fmt::format("尚无凭据密钥核对值, 服务启动时写入 ({}; 现存 {} 个加密凭据可以解开)", source, scan.opened);
    return out;
  }
  // Two instances starting at once: one insert lands, and each compares with what landed.
  db.Exec(fmt::format("INSERT IGNORE INTO `{}` (id, create_time, sealed) VALUES ({}, NOW(), ?)", kCryptoCheckTable,
                      kCheckRowId),
          {box.Seal(kCheckPlain)});
  // INSERT IGNORE raises no error when the row is already there, so success does not show whose
  // value was stored. Reading it back catches another instance that started with a different key
  // and wrote first.
  const auto stored = StoredCheckValue(db);
  if (!stored || !Opens(box, *stored)) {
    out.state = CryptoCheck::State::kMismatch;
    out.message = CheckValueMismatch(source);
    return out;
  }
  out.state = CryptoCheck::State::kWritten;
  out.message = fmt::format("已写入凭据密钥核对值 ({}; 现存 {} 个加密凭据可以解开)", source, scan.opened);
  return out;
}

void EnsureCryptoKey(base::mysql::Pool& db, const base::config::Config& conf) {
  auto& log = base::global::Log();
  CryptoCheck c;
  try {
    // If this throws, `c` keeps its default state, kMismatch, so an unfinished check can never
    // pass for a match.
    c = CheckCryptoKey(db, conf, true);
  } catch (const std::exception& e) {
    log.Panic(fmt::format("凭据密钥核对失败: {}", e.what()));
  }
  switch (c.state) {
    case CryptoCheck::State::kMatches:
    case CryptoCheck::State::kWritten:
    case CryptoCheck::State::kNotStored:
      log.Info(c.message);
      break;
    case CryptoCheck::State::kNoTable:
      log.Warn(c.message + "; 服务照常启动");
      break;
    case CryptoCheck::State::kMismatch:
      // Running on would serve every stored credential as unreadable; fixing the key is the cure.
      log.Panic(c.message);
  }
  // A partial failure only warns: the key opens other credentials, so it is not the wrong one.
  if (!c.unreadable.empty()) log.Warn(UnreadableNote(c.unreadable));
}

int CheckCryptoKeyLine(base::mysql::Pool& db, const base::config::Config& conf, std::FILE* out) {
  CryptoCheck c;
  try {
    c = CheckCryptoKey(db, conf, false);
  } catch (const std::exception& e) {
    std::fprintf(out, "FAIL 凭据密钥核对失败: %s\n", e.what());
    return 1;
  }
  // kWritten cannot occur with write off. A missing table counts as a problem here, although
  // start-up only warns about it.
  const bool ok = c.state == CryptoCheck::State::kMatches || c.state == CryptoCheck::State::kNotStored;
  std::string text = c.message;
  if (!c.unreadable.empty()) text += "; " + UnreadableNote(c.unreadable);
  // "ok" is padded to the width of "FAIL" so the messages line up.
  std::fprintf(out, "%s %s\n", ok ? "ok  " : "FAIL", text.c_str());
  return ok ? 0 : 1;
}

}  // namespace server::initialize
