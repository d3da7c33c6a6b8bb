#include <set>

#include <gtest/gtest.h>

#include "context/build_settings.hpp"
#include "context/config.hpp"
#include "context/permissions.hpp"
#include "wiring/commands.hpp"

namespace kadrel::context {
namespace {

TEST(Permissions, GroupsCoverTheCommandTableOnceEach) {
  std::set<std::string_view> seen;
  for (const auto& group : permission_groups()) {
    for (auto command : group.commands) EXPECT_TRUE(seen.insert(command).second) << command;
  }
  std::set<std::string_view> table;
  for (const auto& entry : command_table()) table.insert(entry.name);
  EXPECT_EQ(seen, table);
}

TEST(Permissions, WindowsAndTheirCommands) {
  for (const auto& entry : command_table()) {
    const bool overlay_only = entry.name == "guidance_snapshot";
    SCOPED_TRACE(std::string(entry.name));
    EXPECT_EQ(check_command_access("main", entry.name).has_value(), !overlay_only);
    EXPECT_EQ(check_command_access("guidance-overlay", entry.name).has_value(), overlay_only);
    auto login = check_command_access("tuvik-login-1", entry.name);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(), "Command " + std::string(entry.name) + " not allowed by ACL");
  }
  EXPECT_TRUE(check_command_access("guidance-overlay", "no_such_command"));  // left to "not found"
}

TEST(Permissions, OpenerScope) {
  EXPECT_TRUE(opener_scope_allows("main", "https://recette.tuvik.example/mon-tuvik"));
  EXPECT_TRUE(opener_scope_allows("main", "http://localhost:1420/"));
  EXPECT_TRUE(opener_scope_allows("main", "http://127.0.0.1:8080/x"));
  EXPECT_FALSE(opener_scope_allows("main", "http://localhost/"));
  EXPECT_FALSE(opener_scope_allows("main", "http://example.com:80/"));
  EXPECT_FALSE(opener_scope_allows("main", "mailto:a@b.c"));
  EXPECT_FALSE(opener_scope_allows("main", "tel:+33100000000"));
  EXPECT_FALSE(opener_scope_allows("guidance-overlay", "https://recette.tuvik.example/"));
  // The loopback name followed by ":" may open a user name: the address then goes elsewhere.
  for (const char* elsewhere : {"http://localhost:1@example.com/", "http://127.0.0.1:80@evil.example/x",
                                "http://localhost:@example.com:8080/", "http://127.0.0.1:x/"}) {
    EXPECT_FALSE(opener_scope_allows("main", elsewhere)) << elsewhere;
  }
  // A link longer than a URL from outside may be is refused unread, whatever its host.
  EXPECT_TRUE(opener_scope_allows("main", "http://localhost:8080/" + std::string(65'536 - 22, 'p')));
  EXPECT_FALSE(opener_scope_allows("main", "http://localhost:8080/" + std::string(65'536 - 21, 'p')));
}

TEST(Config, MainWindowAndIdentity) {
  const auto& c = build_config();
  EXPECT_EQ(c.productTitle, "Tuvik Kadrel Recette");
  EXPECT_EQ(c.executableName, "Tuvik-Kadrel-Recette");
  EXPECT_EQ(c.version, "0.3.0");
  EXPECT_TRUE(c.identifier.ends_with(".kadrel.recette"));
  EXPECT_TRUE(c.identifier.starts_with(c.stagingIdentifier));
  EXPECT_EQ(c.mainWindow.title, "Tuvik Kadrel — Version de test / Recette");
  EXPECT_EQ(c.mainWindow.width, 1200);
  EXPECT_EQ(c.mainWindow.minHeight, 600);
  EXPECT_FALSE(c.mainWindow.visible);
  EXPECT_EQ(c.updatePublicKey.size(), 152u);
  EXPECT_TRUE(c.requireSignedVersion);
  EXPECT_EQ(c.package.description, "Tuvik Kadrel · Mon Tuvik et assistance intégrée");
}

// The identifier is the maker's domain written backwards: the domain under which the built-in
// back end lies ("recette.tuvik.example" lies under "tuvik.example").
TEST(Config, IdentifierIsTheMakersDomainReversed) {
  std::string host = settings::kBackendOrigin;
  host = host.substr(host.find("://") + 3);
  host = host.substr(0, host.find_first_of(":/"));
  std::string domain = host.substr(host.find('.') + 1);
  std::string reversed;
  while (!domain.empty()) {
    const auto dot = domain.rfind('.');
    reversed += (reversed.empty() ? "" : ".") + domain.substr(dot == std::string::npos ? 0 : dot + 1);
    domain.resize(dot == std::string::npos ? 0 : dot);
  }
  EXPECT_EQ(build_config().stagingIdentifier, reversed + ".kadrel.recette");
}

}  // namespace
}  // namespace kadrel::context
