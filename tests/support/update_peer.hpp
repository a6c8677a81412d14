// A release server for update tests: an HTTPS peer on 127.0.0.1 with a self-signed certificate
// made here, and a signing key of minisign's format, also made here, so no outside tool is needed.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tess::testing {

// Four characters go out for each started group of three bytes, and the extra one is for the NUL
// that EVP_EncodeBlock writes after them. 42 bytes need 4 * 14 + 1 = 57.
inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the length without that NUL, so 42 bytes leave a string of 56
  // characters.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Reads in binary mode, so the bytes come back unchanged; a file that cannot be opened gives an
// empty string.
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// EVP_PKEY_keygen allocates the key because the pointer starts as null, and the returned Pkey then
// owns it.
inline Pkey new_ed25519_key() {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_keygen(ctx.get(), &key);
  return Pkey(key);
}

inline std::string ed25519_sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes the message itself, so the digest type must stay null, and OpenSSL signs it
  // only in one call over the whole message.
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key);
  std::string signature(64, '\0');
  // In and out: the room in the buffer before the call, the bytes written after it. An Ed25519
  // signature has 64.
  std::size_t size = signature.size();
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return signature;
}

inline std::string blake2b512(std::string_view data) {
  std::string digest(64, '\0');
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
             EVP_blake2b512(), nullptr);
  return digest;
}

// A minisign key pair: the public key in the forms the settings take, and signatures of files.
class MinisignKey {
 public:
  // The id is raw bytes, not hex text, and nothing checks its length. The default has eight bytes
  // and no NUL among them, so the conversion from a literal keeps them all.
  explicit MinisignKey(std::string key_id = "\x11\x22\x33\x44\x55\x66\x77\x88")
      : key_(new_ed25519_key()), key_id_(std::move(key_id)) {}

  // Under the comment line, one base64 line holds the tag, the id and the raw key: 2 + 8 + 32 = 42
  // bytes, or 56 characters.
  std::string public_file() const {
    std::string raw(32, '\0');
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
    return "untrusted comment: minisign public key\n" + base64("Ed" + key_id_ + raw) + "\n";
  }
  // The form the build setting holds: the key file's text in base64.
  std::string public_setting() const { return base64(public_file()); }

  // The signature file's text for `data`; `prehashed` signs its BLAKE2b-512 digest.
  std::string sign(std::string_view data, bool prehashed = true,
                   const std::string& trusted_comment = "timestamp:1765800000") const {
    // With `prehashed` the message signed is the 64-byte digest, otherwise the data itself. The
    // tag below, "ED" or "Ed", has to agree with this choice, as it tells a verifier which of the
    // two to check.
    const std::string signature =
        ed25519_sign(key_.get(), prehashed ? blake2b512(data) : std::string(data));
    // The second signature covers the 64 raw signature bytes followed by the comment's text
    // without its "trusted comment: " label, so a change to either one breaks it.
    const std::string global = ed25519_sign(key_.get(), signature + trusted_comment);
    return "untrusted comment: signature from minisign secret key\n" +
           base64(std::string(prehashed ? "ED" : "Ed") + key_id_ + signature) +
           "\ntrusted comment: " + trusted_comment + "\n" + base64(global) + "\n";
  }

 private:
  Pkey key_;
  std::string key_id_;
};

// A self-signed certificate for 127.0.0.1, and its PEM file for the client to trust.
class LoopbackCertificate {
 public:
  // Fills in the certificate, signs it, then writes the PEM file. The signature covers the other
  // fields, so a new field has to be set before X509_sign.
  explicit LoopbackCertificate(const std::filesystem::path& pem_file) : pem_file_(pem_file) {
    key_ = new_ed25519_key();
    cert_ = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Validity starts a minute ago, so a handshake right after this falls inside it, and ends an
    // hour from now.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_.get());
    // This points into the certificate, so the entry added below changes the subject in place. The
    // issuer is copied from it and must be set afterwards.
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
    // Clients match an IP address against the alternative names, so the common name alone would
    // not do. CA:TRUE lets the certificate act as its own trust anchor.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert_, ext, -1);
      // X509_add_ext stored a copy, so this one is still ours to free.
      X509_EXTENSION_free(ext);
    }
    // The digest is null because Ed25519 takes none.
    X509_sign(cert_, key_.get(), nullptr);
    FILE* out = std::fopen(pem_file_.c_str(), "w");
    PEM_write_X509(out, cert_);
    std::fclose(out);
  }
  ~LoopbackCertificate() { X509_free(cert_); }
  // cert_ is a raw pointer freed in the destructor; a copy would free it twice.
  LoopbackCertificate(const LoopbackCertificate&) = delete;
  LoopbackCertificate& operator=(const LoopbackCertificate&) = delete;

  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_.get(); }
  const std::filesystem::path& pem_file() const { return pem_file_; }

 private:
  std::filesystem::path pem_file_;
  Pkey key_;
  X509* cert_ = nullptr;
};

struct PeerAnswer {
  int status = 200;
  std::string body;
};

// Serves fixed answers by path over HTTPS and records the requests' headers.
class HttpsPeer {
 public:
  explicit HttpsPeer(const LoopbackCertificate& cert) : server_(cert.cert(), cert.key()) {
    // The pattern takes every GET path. The handler runs on the server's threads, hence the lock,
    // and it records the request before the lookup, so paths answered with 404 show up in
    // requests() too.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({req.path, req.headers});
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      if (!it->second.body.empty()) res.set_content(it->second.body, "application/octet-stream");
    });
    // The port is bound before the thread starts, so url() is right as soon as the constructor
    // returns. The wait below holds the constructor until the server is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stopping ends listen_after_bind, which lets the join return. The thread uses the other
  // members, so it must end before they are destroyed.
  ~HttpsPeer() {
    server_.stop();
    thread_.join();
  }
  HttpsPeer(const HttpsPeer&) = delete;
  HttpsPeer& operator=(const HttpsPeer&) = delete;

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // May be called while the server runs; a second answer for the same path replaces the first.
  void serve(const std::string& path, PeerAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = std::move(answer);
  }
  struct Seen {
    std::string path;
    httplib::Headers headers;
  };
  // Returns a copy made under the lock, so a caller can walk it while more requests come in.
  std::vector<Seen> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, PeerAnswer> answers_;
  std::vector<Seen> requests_;
};

}  // namespace tess::testing
