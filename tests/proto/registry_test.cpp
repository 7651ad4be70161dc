// The type and schema-file registries (lib/proto/registry), and what the Inventory binding
// registers in them before main.
#include "lib/proto/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <typeindex>

#include "protos/inventory.pb.h"

namespace proto {
namespace {

namespace inv = trelvik::quendaris::inventory::v1alpha1;

// Runs `fn` with standard error sent to a temporary file; returns what was written there.
template <class Fn>
std::string capture_stderr(Fn fn) {
  // Flushed before the switch so that text buffered earlier does not end up in the capture.
  std::fflush(stderr);
  FILE* tmp = std::tmpfile();
  // A duplicate of the original descriptor is kept, because dup2 closes what STDERR_FILENO
  // referred to and it has to be restored afterwards.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(tmp), STDERR_FILENO);
  fn();
  // Anything still buffered has to go out while the descriptor points at the temporary file.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  // The duplicated descriptor shares its file offset with tmp, so after the writes the position is
  // at the end and reading has to start over.
  std::rewind(tmp);
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  // Closing a tmpfile also deletes it.
  std::fclose(tmp);
  return out;
}

// Whether `line` is one standard-log line: "YYYY/MM/DD HH:MM:SS <message>\n".
bool is_standard_line(const std::string& line, const std::string& message) {
  // A 'd' stands for any digit; other characters must match exactly. The timestamp is checked by
  // form alone because its value changes with each run.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  // The exact length, with one extra for the newline, keeps the indexing below in range and also
  // rules out a second logged line.
  if (line.size() != shape.size() + message.size() + 1) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return line.compare(shape.size(), message.size(), message) == 0 && line.back() == '\n';
}

// A message type the Inventory binding does not register, so the tests can offer it under a taken
// name and then under a new one.
struct NotInventory final : Message {
  void Reset() override {}
  std::string String() const override { return ""; }
  std::pair<std::span<const uint8_t>, std::vector<int>> Descriptor() const override { return {}; }
  Error XXX_Unmarshal(std::span<const uint8_t>) override { return Error(); }
  Error XXX_Marshal(std::string&, bool) const override { return Error(); }
  void XXX_Merge(const Message&) override {}
  int XXX_Size() const override { return 0; }
  void XXX_DiscardUnknown() override {}
  const char* XXX_FullName() const override { return "test.NotInventory"; }
};

TEST(TypeRegistry, HoldsTheFourInventoryTypesBothWays) {
  struct Case {
    const char* name;
    std::type_index type;
  };
  const Case cases[] = {
      {"trelvik.quendaris.inventory.v1alpha1.GetEntityRequest", typeid(inv::GetEntityRequest)},
      {"trelvik.quendaris.inventory.v1alpha1.GetEntityReply", typeid(inv::GetEntityReply)},
      {"trelvik.quendaris.inventory.v1alpha1.Entity", typeid(inv::Entity)},
      {"trelvik.quendaris.inventory.v1alpha1.Fact", typeid(inv::Fact)},
  };
  for (const Case& c : cases) {
    const auto found = find_registered_type(c.name);
    ASSERT_TRUE(found.has_value()) << c.name;
    EXPECT_EQ(found->type, c.type) << c.name;
    EXPECT_EQ(registered_type_name(c.type), c.name);
    const std::unique_ptr<Message> made = found->make();
    ASSERT_NE(made, nullptr);
    // typeid on a reference to a polymorphic object gives its dynamic type, which shows that
    // make() built the registered class and not merely some Message.
    const Message& made_ref = *made;
    EXPECT_EQ(std::type_index(typeid(made_ref)), c.type);
    EXPECT_STREQ(made->XXX_FullName(), c.name);
  }
  EXPECT_FALSE(find_registered_type("trelvik.quendaris.inventory.v1alpha1.Missing").has_value());
  EXPECT_FALSE(find_registered_type("").has_value());
  // Unlike the lookup by name, which returns an empty optional, the lookup by type reports a miss
  // as an empty string.
  EXPECT_EQ(registered_type_name(typeid(int)), "");
}

TEST(TypeRegistry, DuplicateKeepsTheFirstAndLogsOnce) {
  const char* name = "trelvik.quendaris.inventory.v1alpha1.Entity";
  // The name already belongs to Entity since before main, so this registration is refused and logs
  // one line. Both directions of the registry must keep their earlier entries.
  const std::string log = capture_stderr([&] { register_type<NotInventory>(name); });
  EXPECT_TRUE(is_standard_line(log, "proto: duplicate proto type registered: trelvik.quendaris.inventory.v1alpha1.Entity"))
      << log;
  EXPECT_EQ(find_registered_type(name)->type, std::type_index(typeid(inv::Entity)));
  EXPECT_EQ(registered_type_name(typeid(inv::Entity)), name);
  // The refused type did not get the name either.
  EXPECT_EQ(registered_type_name(typeid(NotInventory)), "");
}

TEST(TypeRegistry, NewNameRegistersSilently) {
  // The entry outlasts this test. The duplicate test expects NotInventory to have no name yet, so
  // it has to run before this one.
  const std::string log = capture_stderr([] { register_type<NotInventory>("test.registry.NotInventory"); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(find_registered_type("test.registry.NotInventory")->type, std::type_index(typeid(NotInventory)));
  EXPECT_EQ(registered_type_name(typeid(NotInventory)), "test.registry.NotInventory");
}

TEST(FileRegistry, HoldsTheInventoryDescriptor) {
  const std::span<const uint8_t> file = find_registered_file("protos/inventory.proto");
  const auto [desc, path] = inv::Fact().Descriptor();
  ASSERT_FALSE(file.empty());
  // Equal addresses, not just equal bytes: the registry hands out a view of the binding's own
  // descriptor data.
  EXPECT_EQ(file.data(), desc.data());
  EXPECT_EQ(file.size(), desc.size());
  EXPECT_TRUE(find_registered_file("protos/other.proto").empty());
}

TEST(FileRegistry, LaterRegistrationReplacesSilently) {
  // Static because the registry keeps a view, not a copy, as the address check below shows; the
  // arrays must outlive the registration. It also lets the lambda use them without a capture.
  static const uint8_t first[] = {1, 2, 3};
  static const uint8_t second[] = {4, 5};
  const std::string log = capture_stderr([] {
    register_file("test/registry.proto", first);
    // Files follow the opposite rule to types: the last registration wins, and nothing is logged.
    register_file("test/registry.proto", second);
  });
  EXPECT_EQ(log, "");
  const std::span<const uint8_t> got = find_registered_file("test/registry.proto");
  EXPECT_EQ(got.data(), second);
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace proto
