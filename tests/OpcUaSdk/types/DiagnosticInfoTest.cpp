/*
 * Builds chains of nested DiagnosticInfo objects and checks copying, comparison, clearing and
 * destruction on them. Each level owns the next through a unique pointer, so these operations have
 * to follow the chain to its end.
 */
#include <opcua/types/DiagnosticInfo.h>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;

namespace {

DiagnosticInfo chain(int depth)
{
    DiagnosticInfo head;
    DiagnosticInfo* level = &head;
    for (int i = 0; i < depth; ++i) {
        level->symbolicId = i;
        level->additionalInfo = "level " + std::to_string(i);
        level->innerStatusCode = StatusCode::BadTimeout;
        // The last level gets no inner object, so chain(3) has exactly three levels.
        if (i + 1 < depth) {
            level->innerDiagnosticInfo = std::make_unique<DiagnosticInfo>();
            level = level->innerDiagnosticInfo.get();
        }
    }
    return head;
}

} // namespace

TEST(DiagnosticInfoTest, CopyIsDeepAndOutlivesTheSource)
{
    auto source = std::make_unique<DiagnosticInfo>(chain(3));
    DiagnosticInfo copy(*source);
    EXPECT_EQ(copy, *source);
    EXPECT_NE(copy.innerDiagnosticInfo.get(), source->innerDiagnosticInfo.get());
    // Freeing the source first means that a copy sharing an inner level with it could not pass the
    // checks below.
    source.reset();
    EXPECT_EQ(copy, chain(3));
    EXPECT_EQ(copy.innerDiagnosticInfo->innerDiagnosticInfo->additionalInfo, "level 2");

    DiagnosticInfo assigned = chain(5);
    assigned = copy;
    EXPECT_EQ(assigned, chain(3));
    const DiagnosticInfo& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned, chain(3));
}

TEST(DiagnosticInfoTest, EqualityLooksAtEveryLevel)
{
    DiagnosticInfo other = chain(3);
    other.innerDiagnosticInfo->innerDiagnosticInfo->additionalInfo = "changed";
    EXPECT_FALSE(other == chain(3));
    // Both orders are tried because either side may be the one that ends first.
    EXPECT_FALSE(chain(2) == chain(3));
    EXPECT_FALSE(chain(3) == chain(2));
}

TEST(DiagnosticInfoTest, ClearGivesTheDefaultAndTextIsFixed)
{
    DiagnosticInfo info = chain(3);
    info.clear();
    EXPECT_EQ(info, DiagnosticInfo());
    EXPECT_EQ(info.symbolicId, -1);
    EXPECT_EQ(info.toString(), "not implemented");
}

TEST(DiagnosticInfoTest, VeryDeepChainsDoNotExhaustTheStack)
{
    // Copy, comparison, clear and the destructors at the end of the scope all meet 500000 levels;
    // one nested call per level could overflow the stack.
    DiagnosticInfo deep = chain(500000);
    DiagnosticInfo copy(deep);
    EXPECT_TRUE(copy == deep);
    copy.clear();
}

TEST(DiagnosticInfoTest, AssigningFromItsOwnInnerChainWorks)
{
    DiagnosticInfo info = chain(3);
    // The source belongs to the target's own chain, so its content must be taken over before the
    // old chain is freed.
    info = *info.innerDiagnosticInfo;
    EXPECT_EQ(info.additionalInfo, "level 1");
    ASSERT_NE(info.innerDiagnosticInfo, nullptr);
    EXPECT_EQ(info.innerDiagnosticInfo->additionalInfo, "level 2");
}
