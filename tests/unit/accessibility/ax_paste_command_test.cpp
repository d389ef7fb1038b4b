/*
 * Checks how AXAccess::pasteCommand finds the one menu item that stands for Paste, and how it
 * refuses when there is none, more than one, or a menu too large to search. SetUp builds a small
 * menu tree and keeps handles to its parts; each test then changes attributes on the fake and
 * calls find again. The search reads the tree anew on each call, so changes within a test build on
 * one another unless they are put back.
 */
#include <gtest/gtest.h>

#include "accessibility/ax_access.h"
#include "failure_of.h"
#include "fake_desktop/fake_desktop.h"
#include "native_failure_printer.h"
#include "protocol/cancellation_latch.h"

namespace vek::testing {
namespace {

AXAttributeValue str(std::string value) {
    return AXAttributeValue{std::move(value)};
}
AXAttributeValue number(double value) {
    return AXAttributeValue{value};
}

// A menu bar of an Edit and a File menu on the fake desktop, each menu item pressable.
class PasteCommandTest : public ::testing::Test {
protected:
    static constexpr std::int32_t kPid = 100;

    void SetUp() override {
        desktop.processes.addProcess(kPid, "Editor", "/usr/bin/editor");
        application = desktop.accessibility.applicationElement(kPid);
        bar = element(std::nullopt, "AXMenuBar");
        // The bar is created without a parent, and this attribute is what leads the search from
        // the application to it; removing it makes the search fail.
        desktop.accessibility.setAttribute(application, "AXMenuBar", AXAttributeValue{bar});
        AXElement edit = element(bar, "AXMenuBarItem");
        editMenu = element(edit, "AXMenu");
        AXElement file = element(bar, "AXMenuBarItem");
        fileMenu = element(file, "AXMenu");
        item(fileMenu, "o", 0);
        item(editMenu, "c", 0);
        paste = item(editMenu, "v", 0);
    }

    AXElement element(std::optional<AXElement> parent, std::string role) {
        return desktop.accessibility.addElement(kPid, parent, {{"AXRole", str(std::move(role))}});
    }
    // Makes an item that qualifies as a shortcut holder: it can be pressed, and modifiers of 0 is
    // the value the search accepts. Tests then spoil one property at a time.
    AXElement item(const AXElement& menu, std::string character, double modifiers) {
        AXElement made = desktop.accessibility.addElement(kPid, menu,
                                                          {{"AXRole", str("AXMenuItem")},
                                                           {"AXMenuItemCmdChar", str(std::move(character))},
                                                           {"AXMenuItemCmdModifiers", number(modifiers)}});
        desktop.accessibility.setActionNames(made, {str("AXPress")});
        return made;
    }
    AXElement find(std::int64_t maxElements = 100, std::int64_t maxDepth = 10) {
        return access.pasteCommand(kPid, maxElements, maxDepth);
    }

    // Members are initialised in the order they are declared, and access uses both desktop and
    // latch, so it has to stay below them.
    FakeDesktop desktop;
    std::shared_ptr<CancellationLatch> latch = std::make_shared<CancellationLatch>();
    AXAccess access{desktop.platform(), 1.0f, latch};
    AXElement application, bar, editMenu, fileMenu, paste;
};

TEST_F(PasteCommandTest, FindsTheControlVItemInTheWholeBar) {
    EXPECT_EQ(find(), paste);
    // The shortcut character is matched without regard to case.
    desktop.accessibility.setAttribute(paste, "AXMenuItemCmdChar", str("V"));
    EXPECT_EQ(find(), paste);
}

TEST_F(PasteCommandTest, RefusesWhatIsNotExactlyOnePressableCommand) {
    // Both refusals carry the code UNSUPPORTED, so only the message tells a caller which of the
    // two happened.
    const NativeFailure none("UNSUPPORTED", "No standard Paste command is available");
    const NativeFailure ambiguous("UNSUPPORTED", "The application exposes ambiguous Paste commands");
    // Shift added, or a modifiers value that is no number, disqualifies the item.
    desktop.accessibility.setAttribute(paste, "AXMenuItemCmdModifiers", number(1));
    EXPECT_EQ(failureOf([&] { find(); }), none);
    desktop.accessibility.setAttribute(paste, "AXMenuItemCmdModifiers", str("0"));
    EXPECT_EQ(failureOf([&] { find(); }), none);
    // The modifiers are put back before the action is changed, so that the missing AXPress is the
    // only reason left for the refusal.
    desktop.accessibility.setAttribute(paste, "AXMenuItemCmdModifiers", number(0));
    desktop.accessibility.setActionNames(paste, {str("AXShowMenu")});
    EXPECT_EQ(failureOf([&] { find(); }), none);
    desktop.accessibility.setActionNames(paste, {str("AXPress")});
    // A second one in another menu; whether either is enabled does not matter.
    AXElement second = item(fileMenu, "v", 0);
    desktop.accessibility.setAttribute(second, "AXEnabled", AXAttributeValue{false});
    EXPECT_EQ(failureOf([&] { find(); }), ambiguous);
}

TEST_F(PasteCommandTest, NoMenuBarAndLimits) {
    // Bar, bar item, menu and item are four levels, so a depth limit of 2 never reaches the items.
    // Likewise the tree's eight elements exceed a limit of 5. Either way the search fails instead
    // of using what it has found, since a partial search cannot rule out a second match.
    EXPECT_EQ(failureOf([&] { find(100, 2); }),
              NativeFailure("UNSUPPORTED", "Paste menu discovery exceeded its observation limits"));
    EXPECT_EQ(failureOf([&] { find(5, 10); }),
              NativeFailure("UNSUPPORTED", "Paste menu discovery exceeded its observation limits"));
    desktop.accessibility.setAttribute(application, "AXMenuBar", std::nullopt);
    EXPECT_EQ(failureOf([&] { find(); }),
              NativeFailure("UNSUPPORTED", "The application does not expose a Paste menu command"));
    // A bar attribute of the wrong type is a NATIVE_ERROR, unlike an absent one, which only means
    // that the application offers no menu.
    desktop.accessibility.setAttribute(application, "AXMenuBar", str("bar"));
    EXPECT_EQ(failureOf([&] { find(); }),
              NativeFailure("NATIVE_ERROR", "Accessibility AXMenuBar is not an element"));
}

TEST_F(PasteCommandTest, AnElementUnderTwoParentsIsExaminedOnce) {
    // Eight elements: the bar, two bar items, two menus and three items. The Edit menu listed again under
    // the File menu is not a ninth.
    auto children = desktop.accessibility.attributeOf(fileMenu, "AXChildren");
    ASSERT_TRUE(children && children->is<AXAttributeValue::Array>());
    // The list is copied, extended and written back, so the File menu keeps its own item and gains
    // the Edit menu as a second child.
    auto list = *children->get<AXAttributeValue::Array>();
    list.push_back(AXAttributeValue{editMenu});
    desktop.accessibility.setAttribute(fileMenu, "AXChildren", AXAttributeValue{list});
    // The limit is inclusive: eight elements pass with 8 and fail with 7. Getting paste back also
    // shows that the item reached by two paths is not taken for two ambiguous commands.
    EXPECT_EQ(find(8, 10), paste);
    EXPECT_EQ(failureOf([&] { find(7, 10); }).message(),
              "Paste menu discovery exceeded its observation limits");
}

}  // namespace
}  // namespace vek::testing
