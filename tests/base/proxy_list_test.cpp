// The proxy settings' texts, read as the system's own clients read them.
#include <gtest/gtest.h>

#include "base/proxy_list.hpp"

namespace kadrel::http::proxy {
namespace {

TEST(ProxyList, TheProxyOfHttpsAddresses) {
  struct Case {
    const char* setting;
    std::optional<Endpoint> proxy;
  };
  const Case cases[] = {
      {"proxy.corp:3128", Endpoint{"proxy.corp", 3128}},
      {"proxy.corp", Endpoint{"proxy.corp", 80}},
      {"http://proxy.corp:8080/", Endpoint{"proxy.corp", 8080}},
      {"http=a.corp:80;https=b.corp:8443", Endpoint{"b.corp", 8443}},
      {"HTTPS=https://b.corp:8443 ftp=c:21", Endpoint{"b.corp", 8443}},
      {"http=a.corp:80", std::nullopt},  // none for https: a direct connection
      {"a.corp:1; b.corp:2", Endpoint{"a.corp", 1}},  // a script's list: the first
      {"[fd00::1]:3128", Endpoint{"fd00::1", 3128}},
      {"", std::nullopt},
      {"proxy.corp:0", std::nullopt},
      {"proxy.corp:99999", std::nullopt},
      {"proxy.corp:x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(https_proxy(c.setting), c.proxy);
  }
}

TEST(ProxyList, TheHostsReachedDirectly) {
  struct Case {
    const char* host;
    const char* list;
    bool direct;
  };
  const Case cases[] = {
      {"intranet", "<local>", true},
      {"recette.example", "<local>", false},
      {"recette.example", "*.example", true},
      {"recette.example", "*.EXAMPLE;other", true},
      {"recette.example", "https://*.example:443", true},
      {"example", "*.example", false},
      {"10.1.2.3", "10.*", true},
      {"recette.example", "", false},
      {"localhost", "", true},
      {"127.0.0.1", "", true},
      {"[::1]", "", true},
      {"localhost", "<-loopback>", false},
      {"[fd00::1]", "[fd00::1]", true},
      {"[fd00::1]", "<local>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.list);
    EXPECT_EQ(bypassed(c.host, c.list), c.direct);
  }
}

}  // namespace
}  // namespace kadrel::http::proxy
