// The cluster client's pure parts: key slots with hash tags, redirections and
// node lists as Redis and operators write them.
#include <gtest/gtest.h>

#include "relay/redis_cluster.hpp"

namespace hyldrex::demo {
namespace {

TEST(RedisCluster, KeySlotHashesTheKeyOrItsHashTag) {
    struct Case {
        std::string key;
        std::string same_as;
    };
    // CRC16/XMODEM of "123456789" is 0x31C3, the check value of the algorithm.
    EXPECT_EQ(key_slot("123456789"), 0x31C3);
    EXPECT_EQ(key_slot("foo"), 12182);
    EXPECT_EQ(key_slot(""), 0);
    const std::vector<Case> cases{
        {"{user1000}.following", "user1000"},
        {"{user1000}.followers", "user1000"},
        {"foo{bar}{zap}", "bar"},        // the first tag only
        {"foo{{bar}}zap", "{bar"},       // from the first "{" to the next "}"
        {"foo{}{bar}", "foo{}{bar}"},    // an empty tag: the whole key
        {"foo{bar", "foo{bar"},          // no closing brace: the whole key
        {std::string("a{\xff\x00}b", 6), std::string("\xff\x00", 2)},
    };
    for (const Case& c : cases) EXPECT_EQ(key_slot(c.key), key_slot(c.same_as)) << c.key;
}

TEST(RedisCluster, RedirectionsAreReadFromTheirErrors) {
    auto error = [](std::string text) {
        RedisValue v;
        v.kind = RedisValue::Kind::Error;
        v.str = std::move(text);
        return v;
    };
    const auto moved = parse_redirect(error("MOVED 3999 127.0.0.1:6381"));
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->ask);
    EXPECT_EQ(moved->slot, 3999);
    EXPECT_EQ(moved->addr, "127.0.0.1:6381");
    const auto ask = parse_redirect(error("ASK 0 [::1]:7000"));
    ASSERT_TRUE(ask);
    EXPECT_TRUE(ask->ask);
    EXPECT_EQ(ask->addr, "[::1]:7000");
    for (const char* bad : {"MOVED", "MOVED 16384 127.0.0.1:1", "MOVED -1 127.0.0.1:1", "MOVED 12 nowhere",
                            "ASK 12", "ERR MOVED 12 127.0.0.1:1", "TRYAGAIN Multiple keys"})
        EXPECT_FALSE(parse_redirect(error(bad))) << bad;
    RedisValue status;
    status.kind = RedisValue::Kind::Status;
    status.str = "MOVED 1 127.0.0.1:1";
    EXPECT_FALSE(parse_redirect(status));
}

TEST(RedisCluster, NodeListsNameHostsAndPorts) {
    EXPECT_EQ(parse_node_list("10.0.0.1:7000"), (std::vector<std::string>{"10.0.0.1:7000"}));
    EXPECT_EQ(parse_node_list(" a.example:1, [::1]:2 ,b:3"),
              (std::vector<std::string>{"a.example:1", "[::1]:2", "b:3"}));
    for (const char* bad : {"", ",", "a:1,", ",a:1", "a", "a:", "a:65536", "a:1,,b:2", "a:1;b:2"})
        EXPECT_FALSE(parse_node_list(bad)) << bad;
}

}  // namespace
}  // namespace hyldrex::demo
