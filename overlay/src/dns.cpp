#include "overlay/src/dns.hpp"

#include <cctype>

namespace korvan::overlay {

namespace {

class DnsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "dns"; }
  std::string message(int ev) const override {
    switch (static_cast<DnsErrc>(ev)) {
      case DnsErrc::InvalidDomainName: return "Invalid domain name";
      case DnsErrc::RecordNotFound: return "Record not found";
      case DnsErrc::Client: return "DNS client error";
      case DnsErrc::Io: return "IO error";
      case DnsErrc::Server: return "DNS server error";
    }
    return "DNS error";
  }
};

constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxLabel = 63;

// Checks the labels of a name without its final dot: each 1 to 63 bytes of
// letters, digits, "-" and "_" (service records use "_"), "*" alone as a
// wildcard label.
bool valid_labels(std::string_view name) {
  if (name.empty()) return true;  // the root
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > kMaxLabel) return false;
    if (label != "*") {
      for (unsigned char c : label)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

const std::error_category& dns_category() {
  static const DnsCategory category;
  return category;
}

std::error_code make_error_code(DnsErrc e) { return {static_cast<int>(e), dns_category()}; }

core::Error dns_error(DnsErrc kind, std::string_view text) {
  return core::Error::make(dns_category().message(static_cast<int>(kind)) + ": " + std::string(text),
                           make_error_code(kind));
}

DnsServer::DnsServer(core::SocketAddr listen_addr, std::string zone)
    : listen_addr_(std::move(listen_addr)), zone_(std::move(zone)) {}

core::Result<std::shared_ptr<DnsServer>> DnsServer::create(core::SocketAddr listen_addr,
                                                           std::string zone) {
  std::string origin = lower(zone);
  if (origin.empty() || origin.back() != '.') origin += '.';
  if (origin != "." && !valid_labels(std::string_view(origin).substr(0, origin.size() - 1)))
    return dns_error(DnsErrc::InvalidDomainName, zone);
  if (origin.size() > kMaxName) return dns_error(DnsErrc::InvalidDomainName, zone);
  return std::shared_ptr<DnsServer>(new DnsServer(std::move(listen_addr), std::move(origin)));
}

core::Result<std::string> DnsServer::absolute(std::string_view name) const {
  std::string full;
  if (!name.empty() && name.back() == '.') {
    full = lower(name);
  } else {
    full = lower(name);
    if (!full.empty()) full += '.';
    full += zone_ == "." ? "" : zone_;
    if (full.empty()) full = ".";
  }
  std::string_view body(full);
  if (body.size() > 1) body.remove_suffix(1);
  if (full.size() > kMaxName || (full != "." && !valid_labels(body)))
    return dns_error(DnsErrc::InvalidDomainName, name);
  // A name given absolute must still lie inside the zone.
  if (zone_ != "." && full != zone_ &&
      (full.size() <= zone_.size() || full.compare(full.size() - zone_.size(), zone_.size(), zone_) != 0 ||
       full[full.size() - zone_.size() - 1] != '.'))
    return dns_error(DnsErrc::InvalidDomainName, name);
  return full;
}

core::Task<core::Status> DnsServer::add_record(std::string name, boost::asio::ip::address_v4 ip) {
  auto full = absolute(name);
  if (!full) co_return std::move(full).error();
  auto records = co_await records_.write();
  (*records)[*full].insert(ip);
  serial_.fetch_add(1);
  co_return core::ok();
}

core::Task<core::Status> DnsServer::remove_record(std::string name) {
  auto full = absolute(name);
  if (!full) co_return std::move(full).error();
  auto records = co_await records_.write();
  if (records->erase(*full) > 0) serial_.fetch_add(1);
  co_return core::ok();
}

core::Task<core::Status> DnsServer::remove_address(std::string name, boost::asio::ip::address_v4 ip) {
  auto full = absolute(name);
  if (!full) co_return std::move(full).error();
  auto records = co_await records_.write();
  if (auto it = records->find(*full); it != records->end() && it->second.erase(ip) > 0) {
    if (it->second.empty()) records->erase(it);
    serial_.fetch_add(1);
  }
  co_return core::ok();
}

core::Task<std::vector<boost::asio::ip::address_v4>> DnsServer::lookup(std::string name) {
  std::vector<boost::asio::ip::address_v4> out;
  auto full = absolute(name);
  if (!full) co_return out;
  auto records = co_await records_.read();
  if (auto it = records->find(*full); it != records->end()) out.assign(it->second.begin(), it->second.end());
  co_return out;
}

}  // namespace korvan::overlay
