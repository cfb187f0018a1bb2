// The foundation when memory runs out: a worker thread whose routine cannot
// allocate ends that routine (OutOfMemory, then Exit) instead of the
// process, and the containers are left as they were by a growth that fails.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "foundation/PtrArray.h"
#include "foundation/SortedPtrMap.h"
#include "foundation/WorkerThread.h"
#include "tests/support/FailingAllocation.h"

namespace {

// A worker whose Init or Run allocates with no memory to be had.
class StarvedThread : public WorkerThread {
public:
    explicit StarvedThread(bool inInit) : starveInit(inInit) { }
    int Init() override
    {
        if (starveInit) {
            Allocate();
        }
        return 1;
    }
    int Run() override
    {
        Allocate();
        ranPastAllocation = true;
        return 0;
    }
    void OutOfMemory() override
    {
        ++outOfMemory;
        // Memory may still be short here: a second failure is the thread's too.
        Allocate();
    }
    int Exit() override
    {
        exited = true;
        return 5;
    }

    const bool starveInit;
    std::atomic<int> outOfMemory{0};
    std::atomic<bool> ranPastAllocation{false};
    std::atomic<bool> exited{false};

private:
    static void Allocate()
    {
        failing::OnThisThread noMemory;
        std::string text(1000, 'x');
        (void)text;
    }
};

TEST(WorkerThreadMemory, ARoutineThatCannotAllocateEndsWithExitAndItsCode)
{
    for (const bool inInit : {true, false}) {
        SCOPED_TRACE(inInit ? "Init" : "Run");
        StarvedThread thread(inInit);
        ASSERT_NE(thread.Start(0), nullptr);
        ASSERT_EQ(thread.Wait(10000), 1);
        EXPECT_EQ(thread.outOfMemory.load(), 1);
        EXPECT_FALSE(thread.ranPastAllocation.load());
        EXPECT_TRUE(thread.exited.load());
        EXPECT_EQ(thread.HasFinished(), 1);
        win32::DWORD code = 0;
        EXPECT_TRUE(win32::GetExitCodeThread(thread.handle, &code));
        EXPECT_EQ(code, 5u);
    }
}

TEST(PtrArrayMemory, AGrowthThatFailsLeavesTheArrayAsItWas)
{
    PtrArray array(2);
    array.Add(new int(1));
    array.Add(new int(2));
    ASSERT_EQ(array.capacity, 2);
    std::unique_ptr<int> third(new int(3));
    bool failed = false;
    {
        failing::OnThisThread noMemory;
        try {
            array.Add(third.get());
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(array.count, 2);
    EXPECT_EQ(array.capacity, 2);
    EXPECT_EQ(*static_cast<int*>(array.items[1]), 2);
    // When memory is back it grows as an array that never failed does.
    array.Add(third.release());
    PtrArray twin(2);
    for (int i = 1; i <= 3; ++i) {
        twin.Add(new int(i));
    }
    EXPECT_EQ(array.count, 3);
    EXPECT_EQ(array.capacity, twin.capacity);
    EXPECT_EQ(array.growBy, twin.growBy);
}

TEST(SortedPtrMapMemory, AnInsertThatFailsLeavesTheMapAsItWas)
{
    SortedPtrMap map(1);
    map.Insert(new unsigned(7), new unsigned char(0));
    std::unique_ptr<unsigned> key(new unsigned(3));
    std::unique_ptr<unsigned char> value(new unsigned char(0));
    bool failed = false;
    {
        failing::OnThisThread noMemory;
        try {
            map.Insert(key.get(), value.get());
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(map.keys.count, 1);
    EXPECT_EQ(map.values.count, 1);
    const unsigned seven = 7;
    EXPECT_NE(map.Find(&seven), nullptr);
    EXPECT_EQ(map.Find(key.get()), nullptr);
}

}  // namespace
