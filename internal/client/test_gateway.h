#pragma once
// A router on loopback for the direct-access tests: it answers the SSDP
// search (after some noise: another device's reply and garbage), serves its
// device description and takes WANIPConnection actions over HTTP the way
// routers do (refused ports, permanent-only leases, its own public address,
// slow answers), recording each call.
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/client/p2p.h"

namespace pelora::client::p2p {

inline const std::string kDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
 <device>
  <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
  <serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
   <controlURL>/L3F</controlURL></service></serviceList>
  <deviceList>
   <device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
    <deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
     <serviceList>
      <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
       <controlURL></controlURL></service>
      <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>
       <controlURL> /ctl/IPConn </controlURL></service>
     </serviceList></device></deviceList>
   </device>
  </deviceList>
 </device>
</root>)";

// A router on loopback: SSDP on UDP, its description and control on HTTP.
class Gateway {
 public:
  using tcp = boost::asio::ip::tcp;
  using udp = boost::asio::ip::udp;
  struct Rules {
    std::set<int> refused;       // taken: external ports this far from the internal one
    bool permanentOnly = false;  // finite leases refused (725)
    std::string external = "203.0.113.7";
    std::chrono::milliseconds delay{0};  // before each SOAP answer
  };
  explicit Gateway(Rules r)
      : rules_(std::move(r)),
        udp_(io_, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        http_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    serveSSDP();
    serveHTTP();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Gateway() {
    io_.stop();
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& t : answers_) t.join();
  }
  std::string ssdp() const { return "127.0.0.1:" + std::to_string(udp_.local_endpoint().port()); }

  struct Call {
    std::string action;
    std::map<std::string, std::string> args;
  };
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& c : calls())
      out.push_back(c.action +
                    (c.args.count("NewExternalPort") ? " " + c.args.at("NewExternalPort") : ""));
    return out;
  }

 private:
  void serveSSDP() {
    udp_.async_receive_from(
        boost::asio::buffer(buf_), from_, [this](boost::system::error_code ec, size_t n) {
          if (ec) return;
          if (std::string_view(buf_, n).starts_with("M-SEARCH")) {
            auto port = http_.local_endpoint().port();
            // Noise first (another device, then garbage), then the gateway.
            for (std::string reply : {std::string("HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n"),
                                      std::string(4000, 'x'),
                                      "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:" +
                                          std::to_string(port) + "/rootDesc.xml\r\n\r\n"})
              udp_.send_to(boost::asio::buffer(reply), from_);
          }
          serveSSDP();
        });
  }
  void serveHTTP() {
    http_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec) return;
      std::lock_guard lock(mu_);
      answers_.emplace_back(
          [this, s = std::make_shared<tcp::socket>(std::move(sock))] { answer(*s); });
      serveHTTP();
    });
  }
  void answer(tcp::socket& sock) {
    boost::beast::flat_buffer b;
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::system::error_code ec;
    boost::beast::http::read(sock, b, req, ec);
    if (ec) return;
    boost::beast::http::response<boost::beast::http::string_body> res(
        boost::beast::http::status::ok, 11);
    if (req.method() == boost::beast::http::verb::get) {
      res.body() = kDescription;
    } else {
      std::string action(req["SOAPAction"]);
      action = action.substr(action.find('#') + 1);
      action.pop_back();
      Call call{action, {}};
      for (const char* name : {"NewExternalPort", "NewInternalPort", "NewInternalClient",
                               "NewLeaseDuration", "NewPortMappingDescription", "NewProtocol"})
        if (auto v = SOAPValue(req.body(), name)) call.args[name] = *v;
      {
        std::lock_guard lock(mu_);
        calls_.push_back(call);
      }
      std::this_thread::sleep_for(rules_.delay);
      auto fault = [&](int code) {
        res.result(boost::beast::http::status::internal_server_error);
        res.body() = "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>" +
                     std::to_string(code) +
                     "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
      };
      if (action == "GetExternalIPAddress") {
        res.body() = "<u:GetExternalIPAddressResponse><NewExternalIPAddress>" + rules_.external +
                     "</NewExternalIPAddress></u:GetExternalIPAddressResponse>";
      } else if (action == "AddPortMapping") {
        if (rules_.refused.count(std::stoi(call.args["NewExternalPort"]) -
                                 std::stoi(call.args["NewInternalPort"])))
          fault(718);
        else if (rules_.permanentOnly && call.args["NewLeaseDuration"] != "0")
          fault(725);
      }
    }
    res.prepare_payload();
    boost::beast::http::write(sock, res, ec);
  }

  Rules rules_;
  boost::asio::io_context io_;
  udp::socket udp_;
  tcp::acceptor http_;
  char buf_[2048];
  udp::endpoint from_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::thread> answers_;  // one per connection, joined at the end
};

}  // namespace pelora::client::p2p
