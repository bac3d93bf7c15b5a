/*
 * Checks how the GLib handles own what they hold: when a reference is added, passed on or dropped,
 * and how a GError gets into its handle through an out parameter. The object tests compare
 * reference counts and watch for finalization; the error tests make real file calls, one that
 * fails and one that succeeds.
 */
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <utility>

#include "handles/gobject_ptr.hpp"

namespace skiffly {
namespace {

// Tells when the object it watches is finalized.
struct Watch {
  bool finalized = false;
  // The weak reference does not keep the object alive. Its callback writes through `this`, so a
  // Watch must stay in place until the object is finalized.
  explicit Watch(GObject* object) {
    g_object_weak_ref(
        object, +[](gpointer data, GObject*) { static_cast<Watch*>(data)->finalized = true; },
        this);
  }
};

guint refs(gpointer object) {
  return G_OBJECT(object)->ref_count;
}

TEST(Handles, AnObjectGoesWhenItsLastHandleDoes) {
  GObjectPtr<GObject> first(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
  Watch watch(first.get());
  GObjectPtr<GObject> second = retain(first.get());
  EXPECT_EQ(refs(first.get()), 2u);
  first.reset();
  EXPECT_FALSE(watch.finalized);
  EXPECT_EQ(refs(second.get()), 1u);
  // A move passes the single reference on, so the object survives until `moved` is reset.
  GObjectPtr<GObject> moved = std::move(second);
  EXPECT_FALSE(watch.finalized);
  moved.reset();
  EXPECT_TRUE(watch.finalized);
}

TEST(Handles, AdoptingTakesOverTheCallersReferenceWithoutAddingOne) {
  auto* raw = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  Watch watch(raw);
  {
    const GObjectPtr<GObject> owned = adopt(raw);
    EXPECT_EQ(refs(owned.get()), 1u);
  }
  EXPECT_TRUE(watch.finalized);
}

TEST(Handles, RetainingNothingHoldsNothing) {
  const GObjectPtr<GObject> none = retain<GObject>(nullptr);
  EXPECT_FALSE(none);
}

TEST(Handles, AListOfObjectsLetsGoOfEveryObjectItHolds) {
  auto* first = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  auto* second = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  Watch first_watch(first);
  Watch second_watch(second);
  {
    // The two references from g_object_new now belong to the list, whose handle must drop them
    // along with the nodes.
    const GObjectListPtr list(g_slist_prepend(g_slist_prepend(nullptr, first), second));
    EXPECT_EQ(g_slist_length(list.get()), 2u);
    EXPECT_FALSE(first_watch.finalized || second_watch.finalized);
  }
  EXPECT_TRUE(first_watch.finalized);
  EXPECT_TRUE(second_watch.finalized);
}

TEST(Handles, AFailedCallLeavesItsErrorInTheHandle) {
  GErrorPtr error;
  gchar* raw = nullptr;
  const gboolean read = g_file_get_contents("/nonexistent/skiffly", &raw, nullptr, out_ptr(error));
  EXPECT_FALSE(read);
  EXPECT_EQ(raw, nullptr);
  ASSERT_TRUE(error);
  EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));
  EXPECT_NE(error_text(error, "fallback").find("/nonexistent/skiffly"), std::string::npos);
}

TEST(Handles, ASucceedingCallLeavesTheErrorHandleEmptyAndTheFallbackStands) {
  // The handle starts out full because GLib expects an empty error location on entry: out_ptr has
  // to clear the earlier error before the call.
  GErrorPtr error(g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_FAILED, "an earlier failure"));
  GCharPtr dir(g_dir_make_tmp("skiffly-handles-XXXXXX", out_ptr(error)));
  ASSERT_TRUE(dir);
  EXPECT_FALSE(error);
  EXPECT_EQ(error_text(error, "no reason given"), "no reason given");
  g_rmdir(dir.get());
}

}  // namespace
}  // namespace skiffly
