/*
 * Tests who keeps an object alive and when it goes, across callbacks, weak and counted pointers,
 * owning vectors, exit handlers, lazily made globals and observer lists. Many tests read
 * Counted::alive as an absolute count, so they rely on earlier tests leaving no object behind. The
 * leaky objects of ProcessLifetime stay counted after it, and no later test here reads the
 * counter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "base/at_exit.h"
#include "base/bind.h"
#include "base/lazy_instance.h"
#include "base/memory/scoped_ptr.h"
#include "base/memory/scoped_vector.h"
#include "base/memory/singleton.h"
#include "base/observer_list.h"
#include "support/allocations/allocation_counter.h"

namespace base {
namespace {

// The count is atomic because ProcessLifetime creates objects from several threads. Only the
// default constructor raises it, so a copied object would throw the count off.
struct Counted {
  Counted() { ++alive; }
  virtual ~Counted() { --alive; }

  virtual int Kind() const { return 1; }
  void Add(int amount) { sum += amount; }

  static inline std::atomic<int> alive = 0;
  int sum = 0;
};

struct Derived : Counted {
  int Kind() const override { return 2; }
};

struct Shared : Counted, RefCountedThreadSafe<Shared> {};

struct Link : Counted, RefCounted<Link> {
  scoped_refptr<Link> next;
};

int Digits(int a, int b, int c) { return a * 100 + b * 10 + c; }

TEST(Bind, BindsLeadingArgumentsOfEveryKindOfFunctor) {
  const Callback<int(int, int)> first = Bind(&Digits, 1);
  EXPECT_EQ(Bind(first, 2).Run(3), 123);

  const Derived derived;
  EXPECT_EQ(Bind(&Counted::Kind, Unretained(&derived)).Run(), 2);
  EXPECT_EQ(Bind(&Counted::Kind).Run(&derived), 2);

  // The functor is move-only because of the unique_ptr, yet the callback can be copied: both
  // copies share one bound state, so the number goes from 5 to 10.
  const auto counter =
      Bind([n = std::make_unique<int>()](int step) mutable { return *n += step; }, 5);
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested.
  const auto copy = counter;
  counter.Run();
  EXPECT_EQ(copy.Run(), 10);

  const Callback<int(scoped_ptr<int>, int&)> direct = [](auto p, int& out) { return out = *p; };
  int out = 0;
  direct.Run(std::make_unique<int>(4), out);
  EXPECT_EQ(out, 4);
}

TEST(Bind, AllocatesOnceAndMovesRvalues) {
  std::vector<int> values(100);
  const int* const storage = values.data();
  // Counting starts after the vector has its storage. The single allocation seen is for the bound
  // state; moving the vector, copying the callback and running it add none.
  const test::AllocationCounter allocations;
  const auto data = Bind([](const std::vector<int>& v) { return v.data(); }, std::move(values));
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested.
  const auto copy = data;
  const int* const seen = copy.Run();
  EXPECT_EQ(allocations.count(), 1u);
  EXPECT_EQ(seen, storage);
}

TEST(Callback, CopiesAreEqualAndSeparateBindsAreNot) {
  auto callback = Bind(&Digits, 1, 2, 3);
  auto copy = callback;
  callback = std::as_const(callback);
  EXPECT_TRUE(callback.Equals(copy));
  // Equality means sharing one bound state, not having equal functions and arguments.
  EXPECT_FALSE(callback.Equals(Bind(&Digits, 1, 2, 3)));
  const auto moved = std::move(callback);
  copy.Reset();
  // NOLINTNEXTLINE(bugprone-use-after-move): what a move leaves behind is what is tested.
  EXPECT_TRUE(callback.is_null());
  EXPECT_TRUE(callback.Equals(copy));
  EXPECT_EQ(moved.Run(), 123);
}

TEST(Bind, HoldsOwnedAndCountedReceiversUntilTheLastCopyGoes) {
  // The third receiver is a raw pointer taken from a temporary reference. Its object survives only
  // because Bind takes a reference of its own.
  std::vector<Closure> closures = {
      Bind(&Counted::Add, Owned(std::make_unique<Counted>()), 1),
      Bind(&Counted::Add, MakeRefCounted<Shared>(), 1),
      Bind(&Counted::Add, MakeRefCounted<Shared>().get(), 1),
  };
  for (const Closure& closure : closures) closure.Run();
  std::vector<Closure> copies = closures;
  closures.clear();
  EXPECT_EQ(Counted::alive, 3);
  copies.clear();
  EXPECT_EQ(Counted::alive, 0);
}

TEST(Bind, PassedArgumentServesOneRun) {
  const auto make = [] {
    return Bind([](scoped_ptr<Counted>) {}, Passed(std::make_unique<Counted>()));
  };
  make();
  EXPECT_EQ(Counted::alive, 0);
  const Closure closure = make();
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested.
  const Closure copy = closure;
  // The run moves the object into the parameter, which destroys it. The copy shares that spent
  // argument, so running it fails the check.
  closure.Run();
  EXPECT_EQ(Counted::alive, 0);
  EXPECT_DEATH(copy.Run(), "Check failed: is_valid_\\. ");
}

TEST(WeakPtr, TurnsNullForGoodAndCancelsCalls) {
  Derived target;
  auto factory = std::make_unique<WeakPtrFactory<Derived>>(&target);
  const WeakPtr<Counted> early = factory->GetWeakPtr();
  const auto add = Bind(&Counted::Add, early);
  add.Run(1);
  // Invalidation cancels add, so the sum stays 1. Pointers obtained afterwards work until the
  // factory itself goes, even though target is still alive.
  factory->InvalidateWeakPtrs();
  const WeakPtr<Derived> late = factory->GetWeakPtr();
  add.Run(10);
  EXPECT_FALSE(early);
  EXPECT_EQ(late->sum, 1);
  factory.reset();
  EXPECT_EQ(late.get(), nullptr);
  EXPECT_DEATH(late->Add(1), "Check failed: get\\(\\) != NULL\\. ");
}

TEST(ScopedRefptr, CanBeAssignedWhatOnlyItsOldObjectHolds) {
  scoped_refptr<Link> head = MakeRefCounted<Link>();
  head->next = MakeRefCounted<Link>();
  // The old head holds the only reference to next, so the new object must be referenced before the
  // old one is released, or it would be freed in mid-assignment.
  head = head->next;
  head = head.get();
  EXPECT_EQ(Counted::alive, 1);
  EXPECT_TRUE(head->HasOneRef());
}

TEST(ScopedVector, DeletesExactlyWhatItDrops) {
  ScopedVector<Counted> vector;
  for (int i = 0; i < 3; ++i) vector.push_back(std::make_unique<Counted>());
  // Shrinking deletes two objects, and growing again adds a null entry instead of a new object.
  vector.resize(1);
  vector.resize(2);
  EXPECT_EQ(Counted::alive, 1);
  EXPECT_EQ(vector[1], nullptr);
  vector = ScopedVector<Counted>();
  EXPECT_EQ(Counted::alive, 0);
}

TEST(AtExitManager, RunsItsOwnCallbacksLastFirstAndThoseTheyRegister) {
  std::string order;
  const AtExitManager outer;
  AtExitManager::RegisterTask([&] { order += "outer"; });
  {
    const AtExitManager shadow(true);
    AtExitManager::RegisterTask([&] { order += 'A'; });
    // Tasks run last first: C, then B, whose new task b runs ahead of A. Registering from a second
    // thread and joining it would hang if the manager held a lock while running tasks.
    AtExitManager::RegisterTask([&] {
      order += 'B';
      std::thread([&] { AtExitManager::RegisterTask([&] { order += 'b'; }); }).join();
    });
    AtExitManager::RegisterCallback([](void* s) { *static_cast<std::string*>(s) += 'C'; }, &order);
  }
  EXPECT_EQ(order, "CBbA");
  AtExitManager::ProcessCallbacksNow();
  EXPECT_EQ(order, "CBbAouter");
}

TEST(ProcessLifetime, ObjectsAreMadeOnceAndOnlyLeakyOnesSurviveTheManager) {
  constexpr int kThreads = 8;
  static constinit LazyInstance<Counted> lazy;
  static constinit LeakyLazyInstance<Counted> leaky_lazy;
  using LeakySingleton = Singleton<Counted, LeakySingletonTraits<Counted>>;
  static_assert(std::is_trivially_destructible_v<LazyInstance<Counted>>);

  const AtExitManager manager;
  // The latch lines the threads up, so that their first calls compete to create the objects; one
  // of each of the four kinds must result.
  std::latch start(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      EXPECT_EQ(lazy.Get().Kind() + leaky_lazy.Get().Kind(), 2);
      EXPECT_EQ(Singleton<Counted>::get()->Kind() + LeakySingleton::get()->Kind(), 2);
    });
  }
  threads.clear();
  EXPECT_EQ(Counted::alive, 4);

  // This destroys the two objects that are not leaky. The plain Singleton makes a new one on its
  // next use, which brings the count to 3.
  AtExitManager::ProcessCallbacksNow();
  EXPECT_EQ(Counted::alive, 2);
  EXPECT_EQ(lazy.instance(), nullptr);
  Singleton<Counted>::get();
  EXPECT_EQ(Counted::alive, 3);
}

struct Observer {
  void OnEvent(std::string& order) {
    order += name;
    if (action) action.Run();
  }

  char name;
  Closure action = {};
};

TEST(ObserverList, ToleratesChangesDuringANotification) {
  using List = ObserverList<Observer>;
  // In the first round a removes itself and b and adds d. With kAll, d is reached at once, giving
  // "acd"; with kExistingOnly it waits for the next round. c is added twice but notified once.
  for (const auto& [type, expected] : {std::pair(List::NotificationType::kAll, "acd|cd"),
                                       std::pair(List::NotificationType::kExistingOnly, "ac|cd")}) {
    List list(type);
    Observer a{'a'}, b{'b'}, c{'c'}, d{'d'};
    a.action = [&] {
      list.RemoveObserver(&a);
      list.RemoveObserver(&b);
      list.AddObserver(&d);
    };
    for (Observer* observer : {&a, &b, &c, &c}) list.AddObserver(observer);
    std::string order;
    list.Notify(&Observer::OnEvent, order);
    list.Notify(&Observer::OnEvent, order += '|');
    EXPECT_EQ(order, expected);
    for (Observer* observer : {&c, &d}) list.RemoveObserver(observer);
    EXPECT_FALSE(list.might_have_observers());
  }
}

TEST(ObserverList, MayBeDestroyedByAnObserver) {
  auto list = std::make_unique<ObserverList<Observer>>();
  Observer a{'a', [&] { list.reset(); }};
  Observer b{'b'};
  list->AddObserver(&a);
  list->AddObserver(&b);
  std::string order;
  // The list is gone when the action of a returns, so Notify must not touch it again, and b is not
  // called.
  list->Notify(&Observer::OnEvent, order);
  EXPECT_EQ(order, "a");
}

}  // namespace
}  // namespace base
