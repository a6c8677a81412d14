/*
 * Keeps the enrolled voice as one row of the speaker_embeddings table and reports on it. Saving
 * turns the floats into a blob and swaps the row inside a transaction; loading reads the row and
 * decodes the blob with the mirror-image function, so the two must change together. The status
 * joins the stored row with the readiness of the models and is then turned into JSON.
 */
#include <bit>
#include <cstring>

#include "db/db.hpp"
#include "lib/app.hpp"
#include "speaker_id/enrollment.hpp"
#include "util/json.hpp"
#include "util/util.hpp"

namespace tess {

std::string encode_embedding(std::span<const float> embedding) {
  std::string bytes;
  bytes.reserve(embedding.size() * 4);
  for (float v : embedding) {
    // Shifting out the lowest byte first fixes the order whatever the machine's own: 1.0f has the
    // bits 0x3F800000 and is stored as 00 00 80 3F.
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<char>((bits >> shift) & 0xFF));
  }
  return bytes;
}

std::vector<float> decode_embedding(std::string_view bytes) {
  std::vector<float> values;
  values.reserve(bytes.size() / 4);
  // Written as a sum so that empty input cannot underflow; 10 bytes give two floats.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) {
      // Without the step through unsigned char, a byte such as 0x80 could be sign-extended and set
      // the higher bits as well.
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
    }
    values.push_back(std::bit_cast<float>(bits));
  }
  return values;
}

std::expected<std::optional<EnrolledVoice>, std::string> load_enrollment(AppDb& db) {
  // No order is given because save_enrollment leaves a single row. An empty table is no error: it
  // gives an empty optional.
  static constexpr std::string_view kSql =
      R"(SELECT label, embedding, created_at FROM speaker_embeddings LIMIT 1;)";
  return db.with([](SqlConnection& c) {
    return c.query_row(kSql, [](const SqlStatement& row) {
      return EnrolledVoice{row.get<std::string>(0), decode_embedding(row.column_blob(1)),
                           row.get<std::string>(2)};
    });
  });
}

namespace {

std::expected<std::int64_t, std::string> delete_enrollments(SqlConnection& c) {
  static constexpr std::string_view kSql = R"(DELETE FROM speaker_embeddings;)";
  return c.execute(kSql);
}

std::expected<std::int64_t, std::string> insert_enrollment(SqlConnection& c, std::string_view id,
                                                           std::span<const float> embedding) {
  // created_at is not set here, so its value is left to the table's own definition.
  static constexpr std::string_view kSql =
      R"(INSERT INTO speaker_embeddings (id, label, embedding) VALUES (?1, ?2, ?3);)";
  return c.execute(kSql, std::string(id), std::string("Therapist"),
                   Blob{encode_embedding(embedding)});
}

}  // namespace

std::expected<void, std::string> save_enrollment(AppDb& db, std::span<const float> embedding) {
  return db.with([&](SqlConnection& c) -> std::expected<void, std::string> {
    // The earlier voice goes only together with the new one arriving.
    auto tx = SqlTransaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto deleted = delete_enrollments(c); !deleted) return std::unexpected(deleted.error());
    if (auto inserted = insert_enrollment(c, uuid_v4(), embedding); !inserted) {
      return std::unexpected(inserted.error());
    }
    return tx->commit();
  });
}

// A single statement needs no explicit transaction, and clearing an empty table succeeds too.
std::expected<void, std::string> clear_enrollment(AppDb& db) {
  return db.with([](SqlConnection& c) -> std::expected<void, std::string> {
    if (auto deleted = delete_enrollments(c); !deleted) return std::unexpected(deleted.error());
    return {};
  });
}

Json to_json(const EnrollmentStatus& status) {
  Json j;
  j["enrolled"] = status.enrolled;
  j["label"] = optional_json(status.label);
  j["created_at"] = optional_json(status.created_at);
  j["models_ready"] = status.models_ready;
  return j;
}

std::expected<EnrollmentStatus, std::string> get_enrollment_status(AppHandle& app, AppDb& db) {
  EnrollmentStatus status;
  // Filled in whether or not a voice is stored, so the caller can tell a missing model from a
  // missing enrollment.
  status.models_ready = sherpa_models_ready(app);
  auto voice = load_enrollment(db);
  if (!voice) return std::unexpected(std::move(voice.error()));
  if (*voice) {
    status.enrolled = true;
    status.label = (*voice)->label;
    status.created_at = (*voice)->created_at;
  }
  return status;
}

}  // namespace tess
