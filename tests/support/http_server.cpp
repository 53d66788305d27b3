#include "support/http_server.hpp"

#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarnu::testing {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string reason_for(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Reads and writes one connection, plain or TLS.
struct Io {
  int fd;
  SSL* ssl = nullptr;
  ~Io() {
    if (ssl) SSL_free(ssl);
  }
  long read(char* buf, std::size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  bool write_all(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      long n = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                   : ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
};

}  // namespace

std::optional<std::string> RawRequest::header(std::string_view name) const {
  std::string want = lower(std::string(name));
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

std::vector<std::string> RawRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) out.push_back(lower(k));
  return out;
}

namespace {

bool is_token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// "type; key=value; key=\"quoted\"": the type and the parameters (keys in lower case).
bool parse_header_params(std::string_view v, std::string& type,
                         std::vector<std::pair<std::string, std::string>>& params, std::string& error) {
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < v.size() && is_token_char(v[i])) ++i;
    return std::string(v.substr(start, i - start));
  };
  skip_blanks();
  type = token();
  if (i < v.size() && v[i] == '/') {
    ++i;
    type += "/" + token();
  }
  type = lower(type);
  if (type.empty()) return error = "no type", false;
  for (;;) {
    skip_blanks();
    if (i == v.size()) return true;
    if (v[i] != ';') return error = "expected ';' at " + std::to_string(i), false;
    ++i;
    skip_blanks();
    std::string key = lower(token());
    if (key.empty() || i == v.size() || v[i] != '=') return error = "bad parameter at " + std::to_string(i), false;
    ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      for (;;) {
        if (i == v.size()) return error = "unterminated quoted string in " + key, false;
        char c = v[i++];
        if (c == '"') break;
        if (c == '\r' || c == '\n') return error = "line break in quoted string", false;
        if (c == '\\') {
          if (i == v.size()) return error = "unterminated quoted string in " + key, false;
          c = v[i++];
        }
        value.push_back(c);
      }
    } else {
      value = token();
      if (value.empty()) return error = "empty value of " + key, false;
    }
    for (const auto& [k, existing] : params)
      if (k == key) return error = "parameter " + key + " given twice", false;
    params.emplace_back(std::move(key), std::move(value));
  }
}

std::optional<std::string> param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view key) {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return std::nullopt;
}

}  // namespace

FormData parse_form_data(const RawRequest& request) {
  FormData out;
  auto fail = [&](std::string why) {
    out.parts.clear();
    out.error = std::move(why);
    return out;
  };
  std::string type;
  std::vector<std::pair<std::string, std::string>> ct_params;
  if (!parse_header_params(request.header("content-type").value_or(""), type, ct_params, out.error))
    return fail("Content-Type: " + out.error);
  auto boundary = param(ct_params, "boundary");
  if (type != "multipart/form-data" || !boundary || boundary->empty()) return fail("not a form with a boundary");
  const std::string delim = "--" + *boundary;
  const std::string& b = request.body;
  std::size_t pos = b.rfind(delim, 0) == 0 ? 0 : b.find("\r\n" + delim);
  if (pos == std::string::npos) return fail("no opening delimiter");
  if (pos != 0) pos += 2;
  for (;;) {
    pos += delim.size();
    if (b.compare(pos, 2, "--") == 0) {
      if (b.compare(pos, std::string::npos, "--\r\n") != 0 && b.compare(pos, std::string::npos, "--") != 0)
        return fail("bytes after the closing delimiter");
      return out;
    }
    if (b.compare(pos, 2, "\r\n") != 0) return fail("no line break after a delimiter");
    pos += 2;
    std::size_t head_end = b.find("\r\n\r\n", pos - 2);
    if (head_end == std::string::npos) return fail("a part without the end of its headers");
    std::size_t next = b.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) return fail("a part without a closing delimiter");
    FormPart part;
    bool disposed = false;
    std::string_view head(b.data() + pos, head_end > pos ? head_end - pos : 0);
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return fail("a header line without ':'");
      std::string name = lower(std::string(line.substr(0, colon)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      if (name == "content-disposition") {
        std::string disposition;
        std::vector<std::pair<std::string, std::string>> params;
        if (!parse_header_params(value, disposition, params, out.error))
          return fail("Content-Disposition: " + out.error);
        if (disposition != "form-data" || !param(params, "name")) return fail("a part that is no form field");
        part.name = *param(params, "name");
        part.file_name = param(params, "filename");
        disposed = true;
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    if (!disposed) return fail("a part without Content-Disposition");
    part.value = b.substr(head_end + 4, next - head_end - 4);
    out.parts.push_back(std::move(part));
    pos = next + 2;
  }
}

namespace {

std::string response(int code, const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers,
                     bool keep_alive) {
  std::string raw = "HTTP/1.1 " + std::to_string(code) + " " + reason_for(code) + "\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!keep_alive) raw += "Connection: close\r\n";
  raw += "\r\n" + body;
  return raw;
}

// The request that starts `data`, once its head and body are all there: the head is parsed,
// and what was read past the body stays in `data` for the next request.
std::optional<RawRequest> take_request(std::string& data) {
  std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  RawRequest req;
  req.head = data.substr(0, head_end + 2);
  std::size_t line_end = req.head.find("\r\n");
  std::string line = req.head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (pos < req.head.size()) {
    std::size_t end = req.head.find("\r\n", pos);
    std::string h = req.head.substr(pos, end - pos);
    auto colon = h.find(':');
    std::string value = colon == std::string::npos ? std::string() : h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(h.substr(0, colon), value);
    pos = end + 2;
  }
  return req;
}

}  // namespace

Reply Reply::status(int code, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  return Reply{Kind::Send, response(code, body, headers, false), false};
}

Reply Reply::keep_open(int code, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  return Reply{Kind::Send, response(code, body, headers, true), true};
}

TlsIdentity TlsIdentity::make_self_signed(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (!key || !x) throw std::runtime_error("cannot make a key");
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(::getpid()));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE"}, std::pair{NID_subject_key_identifier, "hash"},
        std::pair{NID_subject_alt_name, "IP:127.0.0.1"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("cannot make a certificate extension");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the certificate");

  TlsIdentity id;
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  id.cert_pem = bio_text(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  id.key_pem = bio_text(kb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(key);
  id.cert_file = dir / "test-cert.pem";
  std::ofstream(id.cert_file) << id.cert_pem;
  return id;
}

HttpServer::HttpServer(Handler handler, const TlsIdentity* tls) : handler_(std::move(handler)) {
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!ctx || !cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
      throw std::runtime_error("cannot set up the TLS server");
    X509_free(cert);
    EVP_PKEY_free(key);
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpServer::url() const {
  return std::string(ssl_ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RawRequest> HttpServer::requests() const {
  std::lock_guard lk(m_);
  return requests_;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lk(m_);
  return requests_.size();
}

bool HttpServer::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

void HttpServer::hold() {
  std::lock_guard lk(m_);
  held_ = true;
}

void HttpServer::release() {
  {
    std::lock_guard lk(m_);
    held_ = false;
  }
  cv_.notify_all();
}

void HttpServer::set_handler(Handler handler) {
  std::lock_guard lk(m_);
  handler_ = std::move(handler);
}

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard lk(m_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(m_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
}

void HttpServer::accept_loop() {
  // A client may close its end before the reply or the TLS close notice is written (curl
  // does at a time-out, or on a refused certificate); OpenSSL writes to the socket without
  // MSG_NOSIGNAL, and the SIGPIPE would end the whole test program. Blocked here, it is
  // blocked in every worker started from this thread as well, and the write fails with EPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(m_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  auto finish = [this, fd] {
    {
      std::lock_guard lk(m_);
      std::erase(open_fds_, fd);
    }
    ::close(fd);
  };
  Io io{fd};
  if (ssl_ctx_) {
    io.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(io.ssl, fd);
    if (SSL_accept(io.ssl) != 1) {  // a client that refuses our certificate ends here
      ERR_clear_error();
      finish();
      return;
    }
  }

  std::string data;
  char buf[16384];
  auto read_more = [&] {
    long n = io.read(buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  for (;;) {
    std::optional<RawRequest> next;
    while (!(next = take_request(data)))
      if (!read_more()) {
        finish();
        return;
      }
    RawRequest req = std::move(*next);
    data.erase(0, req.head.size() + 2);
    if (lower(req.header("expect").value_or("")) == "100-continue") io.write_all("HTTP/1.1 100 Continue\r\n\r\n");
    std::size_t want = 0;
    if (auto cl = req.header("content-length")) want = std::stoul(*cl);
    while (data.size() < want)
      if (!read_more()) break;
    req.body = data.substr(0, want);
    data.erase(0, req.body.size());

    Handler handler;
    {
      std::unique_lock lk(m_);
      requests_.push_back(req);
      cv_.notify_all();
      cv_.wait(lk, [this] { return !held_ || stopping_.load(); });
      handler = handler_;
    }
    Reply reply = handler ? handler(req) : Reply::status(200);
    if (reply.kind == Reply::Kind::Send) {
      if (io.write_all(reply.raw) && reply.keep_alive && !stopping_) continue;
    } else if (reply.kind == Reply::Kind::Hang || reply.kind == Reply::Kind::SendThenHang) {
      if (reply.kind == Reply::Kind::SendThenHang) io.write_all(reply.raw);
      std::unique_lock lk(m_);
      cv_.wait(lk, [this] { return stopping_.load(); });
    }
    break;
  }
  if (io.ssl) SSL_shutdown(io.ssl);
  finish();
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listening: nothing accepts there now
  return ntohs(addr.sin_port);
}

}  // namespace tarnu::testing
