/*
 * Checks the plain functions behind the resource and role routes, with no server or database.
 * ToTrees turns a flat list of nodes into nested ones by matching each Pid to an Id, starting from
 * a given root, and the result is compared mostly as JSON text, where an absent list reads as
 * null. The remaining tests cover the sorted text stored for meta, the reading of comma-separated
 * ids and the upper-casing of role codes.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/model/describe.hpp"
#include "server/sys/id_list.hpp"
#include "server/sys/resource_handlers.hpp"
#include "server/sys/resource_vo.hpp"
#include "server/sys/role_service.hpp"
#include "base/biz/biz_error.hpp"

namespace {

using server::sys::AccountResourceVO;
using server::sys::ResourceManageVO;
using server::sys::ToTrees;

// Fields not set here keep their defaults, which show up in the JSON expected below.
ResourceManageVO Node(std::uint64_t id, std::int64_t pid, std::string name) {
  ResourceManageVO v;
  v.Id = id;
  v.Pid = pid;
  v.Name = std::move(name);
  return v;
}

// Root 0 is the Pid of top-level nodes.
std::string TreeJson(const std::vector<ResourceManageVO>& list) {
  return boost::json::serialize(base::model::ToJson(ToTrees(list, 0)));
}

TEST(ToTrees, NothingBelowTheRootIsNull) {
  EXPECT_EQ(TreeJson({}), "null");
  EXPECT_EQ(TreeJson({Node(3, 7, "orphan")}), "null");  // its parent 7 is not in the list
}

TEST(ToTrees, SiblingsKeepListOrderLeavesHaveNullChildrenOrphansAreDropped) {
  // 1 and 4 at the top (4 listed first), 2 under 1, 5 under 2; 9 hangs under the missing 8 and
  // 10 under 9: both are left out.
  std::vector<ResourceManageVO> list = {Node(4, 0, "d"), Node(2, 1, "b"), Node(9, 8, "x"), Node(1, 0, "a"),
                                        Node(5, 2, "e"), Node(10, 9, "y"), Node(6, 1, "f")};
  // Node 2 is listed before its parent 1, so building the tree must not depend on parents coming
  // first.
  auto trees = ToTrees(list, 0);
  ASSERT_TRUE(trees);
  ASSERT_EQ(trees->size(), 2u);
  EXPECT_EQ((*trees)[0].Id, 4u);
  // A leaf has an empty optional, not an empty list; that is what becomes null in the JSON.
  EXPECT_FALSE((*trees)[0].Children.has_value());
  const auto& a = (*trees)[1];
  EXPECT_EQ(a.Id, 1u);
  ASSERT_TRUE(a.Children);
  ASSERT_EQ(a.Children->size(), 2u);
  EXPECT_EQ((*a.Children)[0].Id, 2u);
  // 6 follows 2 because both have Pid 1; 5, listed between them, goes one level down.
  EXPECT_EQ((*a.Children)[1].Id, 6u);
  ASSERT_TRUE((*a.Children)[0].Children);
  EXPECT_EQ((*(*a.Children)[0].Children)[0].Id, 5u);

  auto json = base::model::ToJson(trees);
  const auto& leaf = json.at(0);
  EXPECT_EQ(boost::json::serialize(leaf),
            R"({"id":4,"pid":0,"name":"d","type":0,"status":0,"creator":"","createTime":null,"children":null})");
}

TEST(ToTrees, AccountResourceTreeCarriesCodeAndMetaText) {
  AccountResourceVO menu;
  menu.Id = 1;
  menu.Name = "系统管理";
  menu.Code = "sys";
  menu.Type = 1;
  menu.Meta = R"({"icon":"Setting"})";
  AccountResourceVO perm;
  perm.Id = 2;
  perm.Pid = 1;
  perm.Code = "account:add";
  perm.Type = 2;
  perm.Meta = "null";
  // The menu keeps the default Pid of 0 and so becomes the top. Meta stays text, hence the escaped
  // quotes, and perm's "null" is a four-letter string, unlike its null children.
  auto json = base::model::ToJson(ToTrees(std::vector<AccountResourceVO>{menu, perm}, 0));
  EXPECT_EQ(boost::json::serialize(json),
            R"([{"id":1,"pid":0,"name":"系统管理","code":"sys","type":1,"meta":"{\"icon\":\"Setting\"}","children":)"
            R"([{"id":2,"pid":1,"name":"","code":"account:add","type":2,"meta":"null","children":null}]}])");
}

TEST(MetaText, CompactWithSortedKeysAtEveryDepth) {
  auto v = boost::json::parse(R"({"routeName":"A", "icon":"x", "b":{"z":1,"a":[{"y":true,"c":null}]}, "n":1.5})");
  // Sorting also reaches the object inside the array: c now comes before y.
  EXPECT_EQ(server::sys::MetaText(v), R"({"b":{"a":[{"c":null,"y":true}],"z":1},"icon":"x","n":1.5,"routeName":"A"})");
}

TEST(ParseIdList, OrderKeptRepeatsDroppedEmptyIsTheEmptySet) {
  using server::sys::ParseIdList;
  EXPECT_EQ(ParseIdList("3,1,2"), (std::vector<std::uint64_t>{3, 1, 2}));
  // The blank is trimmed, the second 3 dropped and the empty parts skipped, which leaves 3,1,2.
  EXPECT_EQ(ParseIdList("3, 1,3,,2,"), (std::vector<std::uint64_t>{3, 1, 2}));
  EXPECT_TRUE(ParseIdList("").empty());
  // Ids are positive whole numbers; the last text has 23 digits and does not fit 64 bits.
  for (const char* bad : {"1,x", "-1", "0", "1.5", "99999999999999999999999"}) {
    try {
      ParseIdList(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const base::biz::BizError& e) {
      EXPECT_EQ(e.Code(), 400);
      EXPECT_TRUE(e.Error().starts_with("无效的id: ")) << e.Error();
    }
  }
}

TEST(UpperRoleCode, AsciiLettersOnly) {
  EXPECT_EQ(server::sys::UpperRoleCode("common_dev-1"), "COMMON_DEV-1");
  // The bytes of the Chinese characters must pass unchanged; only the a becomes A.
  EXPECT_EQ(server::sys::UpperRoleCode("管理a"), "管理A");
}

}  // namespace
