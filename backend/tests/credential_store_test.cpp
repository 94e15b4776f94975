// The Secret Service store against a real gnome-keyring-daemon. CTest runs this through scripts/with-keyring,
// which gives it a private session bus and a keyring in a temporary folder.
#include "platform/linux/credential_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/credential_store_factory.h"

namespace lumen::platform::linux_ {
namespace {

using testing::HasSubstr;

struct Item {
  std::string label;
  std::map<std::string, std::string> attributes;
  std::string collection_path;
};

// Looks items up with libsecret directly, by the provider attribute alone and without our schema, so the test
// sees what any other keyring client would see.
std::vector<Item> items_for_provider(const char* provider) {
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("provider"), const_cast<char*>(provider));
  GError* error = nullptr;
  GList* found = secret_service_search_sync(nullptr, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(query);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);

  std::vector<Item> items;
  for (GList* node = found; node != nullptr; node = node->next) {
    auto* secret_item = static_cast<SecretItem*>(node->data);
    Item item;
    gchar* label = secret_item_get_label(secret_item);
    item.label = label;
    g_free(label);
    GHashTable* attributes = secret_item_get_attributes(secret_item);
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, attributes);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      item.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
    g_hash_table_unref(attributes);
    const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(secret_item));
    item.collection_path = path.substr(0, path.rfind('/'));
    items.push_back(std::move(item));
  }
  g_list_free_full(found, g_object_unref);
  return items;
}

std::string default_collection_path() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  SecretCollection* collection =
      service == nullptr ? nullptr
                         : secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &error);
  if (service != nullptr) g_object_unref(service);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  if (collection == nullptr) return "(no default collection)";
  std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
  g_object_unref(collection);
  return path;
}

class SecretServiceStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // Run directly, this would write into the user's own keyring.
    if (getenv("LUMEN_KEYRING_HOME") == nullptr) GTEST_FAIL() << "run this test through scripts/with-keyring";
  }
  SecretServiceStore store;
};

TEST_F(SecretServiceStoreTest, WriteReadReplaceRemove) {
  const std::string target = "openai.com.kestrow.lumen";
  const auto missing = store.read(target);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), HasSubstr(target));

  ASSERT_TRUE(store.write(target, "openai", "sk-first"));
  EXPECT_EQ(store.read(target), "sk-first");
  ASSERT_TRUE(store.write(target, "openai", "sk-second"));
  EXPECT_EQ(store.read(target), "sk-second");
  EXPECT_EQ(items_for_provider("openai").size(), 1u) << "a second write must replace the item, not add one";

  ASSERT_TRUE(store.remove(target));
  EXPECT_FALSE(store.read(target).has_value());
  EXPECT_TRUE(items_for_provider("openai").empty());
  EXPECT_TRUE(store.remove(target)) << "removing a missing key counts as success";
}

TEST_F(SecretServiceStoreTest, ItemIsLabelledWithTheTargetInTheDefaultCollection) {
  ASSERT_TRUE(store.write("google.com.kestrow.lumen", "google", "AIza-label-test"));
  const std::vector<Item> items = items_for_provider("google");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "google.com.kestrow.lumen");
  EXPECT_EQ(items[0].attributes, (std::map<std::string, std::string>{
                                     {"xdg:schema", "com.kestrow.lumen"},
                                     {"service", "com.kestrow.lumen"},
                                     {"provider", "google"},
                                     {"target", "google.com.kestrow.lumen"},
                                 }));
  EXPECT_EQ(items[0].collection_path, default_collection_path());
  ASSERT_TRUE(store.remove("google.com.kestrow.lumen"));
}

TEST_F(SecretServiceStoreTest, ProvidersAreSeparateItems) {
  ASSERT_TRUE(store.write("anthropic.com.kestrow.lumen", "anthropic", "sk-ant-a"));
  ASSERT_TRUE(store.write("openrouter.com.kestrow.lumen", "openrouter", "sk-or-b"));
  ASSERT_TRUE(store.remove("anthropic.com.kestrow.lumen"));
  EXPECT_FALSE(store.read("anthropic.com.kestrow.lumen").has_value());
  EXPECT_EQ(store.read("openrouter.com.kestrow.lumen"), "sk-or-b");
  ASSERT_TRUE(store.remove("openrouter.com.kestrow.lumen"));
}

TEST_F(SecretServiceStoreTest, SecretsRoundTripByteForByte) {
  std::string longest(2560 / 2, 'k');  // the most the key rules allow
  const std::string secrets[] = {
      "sk-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87-\xF0\x9F\x94\x91-\xC3\xBC",  // Cyrillic, an emoji, a Latin-1
                                                                        // letter
      "  spaces kept  ",
      longest,
  };
  for (const std::string& secret : secrets) {
    ASSERT_TRUE(store.write("openai.com.kestrow.lumen", "openai", secret));
    EXPECT_EQ(store.read("openai.com.kestrow.lumen"), secret);
  }
  ASSERT_TRUE(store.remove("openai.com.kestrow.lumen"));
}

TEST_F(SecretServiceStoreTest, ConcurrentCallsFromSeveralThreads) {
  const char* providers[] = {"anthropic", "google", "openai", "openrouter"};
  std::vector<std::string> failures(std::size(providers));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::size(providers); ++t) {
    threads.emplace_back([&, t] {
      const std::string target = std::string(providers[t]) + ".com.kestrow.lumen";
      for (int round = 0; round < 10 && failures[t].empty(); ++round) {
        const std::string secret = "sk-" + std::to_string(t) + "-" + std::to_string(round);
        if (auto written = store.write(target, providers[t], secret); !written)
          failures[t] = written.error();
        else if (auto read = store.read(target); read != secret)
          failures[t] = "read back a different secret";
      }
      if (auto removed = store.remove(target); !removed && failures[t].empty()) failures[t] = removed.error();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < std::size(providers); ++t) EXPECT_EQ(failures[t], "") << providers[t];
}

// Without a reachable keyring every call fails with one sentence in the keyring's own words, and the secret
// never appears in it. Runs in a fresh process: libsecret keeps its connection for the life of a process.
TEST_F(SecretServiceStoreTest, UnreachableKeyringGivesOneSentenceWithoutTheSecret) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumen-test-bus", 1);
        auto store = make_system_credential_store();
        const auto written = store->write("openai.com.kestrow.lumen", "openai", "sk-never-shown");
        const auto read = store->read("openai.com.kestrow.lumen");
        const auto removed = store->remove("openai.com.kestrow.lumen");
        if (written || read || removed) _exit(2);
        bool ok = true;
        for (const std::string* sentence : {&written.error(), &read.error(), &removed.error()}) {
          std::fprintf(stderr, "[%s]\n", sentence->c_str());
          ok = ok && sentence->ends_with(".") && sentence->find("sk-never-shown") == std::string::npos &&
               sentence->find('\n') == std::string::npos;
        }
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "\\[The key could not be saved in the keyring: .+\\]\n"
      "\\[The keyring could not be read: .+\\]\n"
      "\\[The key could not be removed from the keyring: .+\\]");
}

}  // namespace
}  // namespace lumen::platform::linux_
