// Credential Manager through the real CredWriteW / CredReadW / CredDeleteW (Wine's implementation in CI).
#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include <random>
#include <string>

#include "platform/windows/credential_store.h"
#include "test_support.h"

namespace lumen {
namespace {

using platform::windows::CredentialManagerStore;

std::string unique_target() {
  std::random_device rd;
  return "lumen-test-" + std::to_string(rd()) + ".com.kestrow.lumen";
}

class CredentialManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)store.remove(target); }
  CredentialManagerStore store;
  std::string target = unique_target();
};

TEST_F(CredentialManagerTest, StoresAGenericEnterpriseCredentialWithTheKeyAsUtf16) {
  const std::string key =
      "sk-Gr\xC3\xBC\xC3\x9F"
      "e-\xF0\x9F\x94\x91-123";  // ü, ß and an astral character
  ASSERT_TRUE(store.write(target, "openai", key).has_value());

  // The fields other Windows tools see.
  const std::wstring name(target.begin(), target.end());
  CREDENTIALW* raw = nullptr;
  ASSERT_TRUE(CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &raw));
  EXPECT_EQ(raw->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(raw->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(std::wstring(raw->UserName), L"openai");
  const std::wstring expected = L"sk-Gr\u00FC\u00DFe-\U0001F511-123";
  ASSERT_EQ(raw->CredentialBlobSize, expected.size() * sizeof(wchar_t));  // UTF-16LE, no terminator
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(raw->CredentialBlob), expected.size()), expected);
  CredFree(raw);

  auto read = store.read(target);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, key);

  // A second write replaces the first.
  ASSERT_TRUE(store.write(target, "openai", "sk-second").has_value());
  EXPECT_EQ(store.read(target).value_or(""), "sk-second");
}

TEST_F(CredentialManagerTest, RemovingTwiceSucceedsAndReadingAMissingKeyFails) {
  ASSERT_TRUE(store.write(target, "google", "AIza-key").has_value());
  EXPECT_TRUE(store.remove(target).has_value());
  EXPECT_TRUE(store.remove(target).has_value());  // nothing stored counts as removed
  auto read = store.read(target);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "No key is stored in Windows Credential Manager for " + target + ".");
}

// The limit is on the UTF-16 blob: 2,560 bytes is 1,280 code units, and an astral character takes two.
TEST(CredentialManagerLimitTest, SaveKeyAcceptsTheLargestBlobAndRefusesOneUnitMore) {
  platform::Platform platform = platform::fake::make_fake_platform(testing::make_temp_folder());
  platform.credentials = std::make_unique<CredentialManagerStore>();
  hosts::CommandState state(platform);
  kernel::Backend backend(platform);
  hosts::register_all_commands(backend, state);
  auto save = [&backend](const std::string& key) {
    auto call = kernel::parse_call(R"({"id":1,"cmd":"save_key","args":{"provider":"openrouter","key":)" +
                                   common::quote(key) + "}}");
    kernel::Reply reply = std::unexpected(std::string("no answer"));
    backend.dispatch(std::move(*call),
                     [&reply](const kernel::Call&, kernel::Reply r) { reply = std::move(r); });
    return reply;
  };
  const std::string longest = std::string(1278, 'k') + "\xF0\x9F\x94\x91";  // 1,278 + 2 units
  auto saved = save(longest);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(platform.credentials->read("openrouter.com.kestrow.lumen").value_or(""), longest);

  auto refused = save(std::string(1279, 'k') + "\xF0\x9F\x94\x91");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  // The earlier key is untouched.
  EXPECT_EQ(platform.credentials->read("openrouter.com.kestrow.lumen").value_or(""), longest);
  EXPECT_TRUE(platform.credentials->remove("openrouter.com.kestrow.lumen").has_value());
}

}  // namespace
}  // namespace lumen
