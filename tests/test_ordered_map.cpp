// The insertion-ordered map of the window's caches and job lists.

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "app/ordered_map.h"

namespace brisora {
namespace {

using Map = OrderedMap<QString, int>;

// Collects the keys in iteration order, so the tests can compare the order itself and not only the
// lookups.
QStringList keys(const Map& map) {
    QStringList out;
    for (const auto& [key, value] : map) out << key;
    return out;
}

TEST(OrderedMap, KeepsInsertionOrderAndFindsEveryKeyAfterEachChange) {
    Map map;
    for (int i = 0; i < 2000; ++i) map.insert(QString::number(i), i);
    // Inserting a known key replaces its value and adds no entry: the size stays 2000.
    map.insert("5", 50);  // in place
    EXPECT_EQ(map.size(), 2000);
    EXPECT_EQ(*map.get("5"), 50);
    EXPECT_TRUE(map.move_to_end("0"));
    EXPECT_FALSE(map.move_to_end("nope"));
    EXPECT_TRUE(map.erase("1"));
    EXPECT_FALSE(map.erase("1"));
    map.pop_front();  // "2"
    EXPECT_EQ(keys(map).first(), "3");
    EXPECT_EQ(keys(map).last(), "0");
    EXPECT_FALSE(map.contains("1"));
    EXPECT_FALSE(map.contains("2"));
    // Entries were moved, erased and popped, so each survivor is looked up again to show that no
    // key leads to a neighbour's entry.
    for (int i = 3; i < 2000; ++i) ASSERT_EQ(*map.get(QString::number(i)), i == 5 ? 50 : i) << i;
    EXPECT_EQ(*map.get("0"), 0);
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.get("3"), nullptr);
    // The map must be usable again after clear, with no trace of the old entries.
    map.insert("3", 3);
    EXPECT_EQ(keys(map), QStringList({"3"}));
}

TEST(OrderedMap, ACopyIsItsOwnAndAMoveKeepsEveryEntry) {
    Map a;
    a.insert("x", 1);
    a.insert("y", 2);
    Map b = a;
    *b.get("x") = 10;
    // The write above and these changes touch b alone; a must keep its value and both keys.
    b.erase("y");
    b.insert("z", 3);
    EXPECT_EQ(*a.get("x"), 1);
    EXPECT_EQ(keys(a), QStringList({"x", "y"}));
    EXPECT_EQ(keys(b), QStringList({"x", "z"}));
    a = b;
    *a.get("z") = 30;
    EXPECT_EQ(*b.get("z"), 3);
    Map c = std::move(a);
    EXPECT_EQ(*c.get("z"), 30);
    c.erase("x");
    EXPECT_EQ(keys(c), QStringList({"z"}));
    // The const overload of find gives an iterator, with end() for a key that is gone.
    const Map& k = c;
    EXPECT_EQ(k.find("z")->second, 30);
    EXPECT_EQ(k.find("x"), k.end());
}

}  // namespace
}  // namespace brisora
