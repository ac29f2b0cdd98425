/*
 * Checks QualifiedName, a name with a namespace index: its text form, parsing, ordering and the
 * assignment of plain text. A table of accepted and refused texts drives the parse test.
 */
#include <opcua/types/QualifiedName.h>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;

TEST(QualifiedNameTest, TextFormShowsTheNamespaceOutsideZero)
{
    EXPECT_EQ(QualifiedName("Temperature", 2).toString(), "ns=2:Temperature");
    EXPECT_EQ(QualifiedName("Temperature").toString(), "Temperature");
    EXPECT_EQ(QualifiedName().toString(), "");
}

TEST(QualifiedNameTest, ParseReadsTheTextForm)
{
    struct Case {
        std::string text;
        bool accepted;
        QualifiedName name;
    };
    const QualifiedName previous("previous", 9);
    // The prefix must start with ns=, so 2:Temperature is refused. A further colon, as in
    // ns=1:a:b, is refused too unless the name is in quotes, and the quotes stay part of the name.
    // Refused rows expect previous, because a failed parse keeps the old value.
    const std::vector<Case> cases = {
        {"Temperature", true, QualifiedName("Temperature", 0)},
        {"", true, QualifiedName("", 0)},
        {"ns=2:Temperature", true, QualifiedName("Temperature", 2)},
        {"ns=2:", true, QualifiedName("", 2)},
        {"ns=2:'a:b'", true, QualifiedName("'a:b'", 2)},
        {"'a:b'", true, QualifiedName("'a:b'", 0)},
        {"ns=65535:x", true, QualifiedName("x", 65535)},
        {"2:Temperature", false, previous},
        {"ns=1:a:b", false, previous},
        // The namespace index must be a whole number that fits.
        {"ns=x:a", false, previous},
        {"ns=:a", false, previous},
        {"ns=2x:a", false, previous},
        {"ns=70000:a", false, previous},
    };
    for (const auto& c : cases) {
        QualifiedName name = previous;
        EXPECT_EQ(name.parse(c.text), c.accepted) << c.text;
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_EQ(name.namespaceIndex, c.name.namespaceIndex) << c.text;
    }
    // Names without a colon go to text and back unchanged, up to the largest index, 65535.
    for (const QualifiedName& name :
         {QualifiedName("Temperature", 2), QualifiedName("x", 0), QualifiedName("a b", 65535)}) {
        QualifiedName parsed;
        ASSERT_TRUE(parsed.parse(name.toString()));
        EXPECT_EQ(parsed, name);
    }
}

TEST(QualifiedNameTest, OrderingByNamespaceThenName)
{
    // The namespace outranks the name, so zzz in 0 comes before a in 1. \xff sorting after b shows
    // that bytes compare as unsigned.
    EXPECT_TRUE(QualifiedName("zzz", 0) < QualifiedName("a", 1));
    EXPECT_TRUE(QualifiedName("a", 1) < QualifiedName("ab", 1));
    EXPECT_TRUE(QualifiedName("ab", 1) < QualifiedName("b", 1));
    EXPECT_TRUE(QualifiedName("b", 1) < QualifiedName("\xff", 1));
    const QualifiedName name("a", 1);
    EXPECT_FALSE(name < name);
}

TEST(QualifiedNameTest, AssigningTextKeepsTheNamespace)
{
    QualifiedName name("a", 4);
    name = "b";
    EXPECT_EQ(name, QualifiedName("b", 4));
    // The cast gives the null pointer the type of a C string; assigning it empties the name, and
    // namespace 4 stays.
    name = static_cast<const char*>(nullptr);
    EXPECT_EQ(name, QualifiedName("", 4));
}
