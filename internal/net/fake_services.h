// Test support: a certificate authority made with the openssl tool in a
// temporary directory, trusted through SSL_CERT_FILE, and the node script
// testdata/fake_services.mjs serving the fake outside services over TLS on
// 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace zelk::net::testing {

// A fresh directory under /tmp, removed with its contents on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// ca.pem (trusted), server.pem/server-key.pem (signed by it, for 127.0.0.1
// and localhost) and rogue.pem/rogue-key.pem (self-signed, for the same
// names, trusted by nobody) in dir. Sets SSL_CERT_FILE to ca.pem.
Result<> MakeCertificates(const std::string& dir);

// The node script, started with the given certificate; killed on destruction.
class FakeServices {
 public:
  // certName is "server" or "rogue"; env entries (NAME=VALUE) are added to
  // node's environment; script names another fake under testdata/ (such as
  // fake_speech.mjs). Fails clearly when node is not on PATH.
  static Result<std::unique_ptr<FakeServices>> Start(const std::string& dir, const std::string& certName,
                                                    const std::vector<std::string>& env = {},
                                                    const std::string& script = "fake_services.mjs");
  ~FakeServices();
  int Port() const { return port_; }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The requests logged so far, one JSON object per line.
  std::vector<std::string> Requests() const;

 private:
  FakeServices() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
};

}  // namespace zelk::net::testing
