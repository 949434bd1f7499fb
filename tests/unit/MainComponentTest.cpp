/*
 * Checks the main panel without opening a window: its start size and buttons, the layout at
 * several sizes, and the grey it paints, read from a snapshot.
 */
#include "app/MainComponent.h"

#include <gtest/gtest.h>

using Larkspur::MainComponent;

TEST (MainComponent, StartsAtItsSizeWithBothButtons)
{
    MainComponent c;
    EXPECT_EQ (c.getBounds(), juce::Rectangle<int> (0, 0, 330, 170));
    EXPECT_EQ (c.checkButton.getButtonText(), "Check for updates...");
    EXPECT_EQ (c.closeButton.getButtonText(), "Close");
    EXPECT_FALSE (c.restartAttempted);
    ASSERT_EQ (c.getNumChildComponents(), 2);
    EXPECT_EQ (c.getChildComponent (0), &c.checkButton);
    EXPECT_EQ (c.getChildComponent (1), &c.closeButton) << "Close is added last, so it lies on top";
}

TEST (MainComponent, ButtonsKeepTheirPositionsAndFollowTheSize)
{
    struct Case
    {
        int width, height;
        juce::Rectangle<int> check, close;
    };

    // Width is the panel's less 150 and height the panel's less 130, neither going below 0: 500 x
    // 300 gives 350 x 170. The tops stay at 35 and 95, so buttons taller than 60 run into each
    // other.
    const Case cases[] = {
        { 330, 170, { 75, 35, 180, 40 }, { 75, 95, 180, 40 } },
        { 500, 300, { 75, 35, 350, 170 }, { 75, 95, 350, 170 } }, // taller than 190: they overlap
        { 100, 170, { 75, 35, 0, 40 }, { 75, 95, 0, 40 } },       // narrower than 150: no width
        { 150, 130, { 75, 35, 0, 0 }, { 75, 95, 0, 0 } },
        { 0, 0, { 75, 35, 0, 0 }, { 75, 95, 0, 0 } },
    };

    for (const auto& t : cases)
    {
        MainComponent c;
        // In the first case the size does not change, so JUCE sends no resize and the layout made
        // at construction is what gets checked.
        c.setSize (t.width, t.height);
        EXPECT_EQ (c.checkButton.getBounds(), t.check) << t.width << "x" << t.height;
        EXPECT_EQ (c.closeButton.getBounds(), t.close) << t.width << "x" << t.height;
    }
}

TEST (MainComponent, PaintsTheWholePanelGrey)
{
    MainComponent c;
    const auto image = c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);

    // These points miss both buttons, which cover x 75 to 254 and y 35 to 74 and 95 to 134; (165,
    // 80) lies in the gap between them.
    for (auto [x, y] : { std::pair{ 0, 0 }, { 329, 169 }, { 10, 150 }, { 300, 5 }, { 165, 80 } })
        EXPECT_EQ (image.getPixelAt (x, y).getARGB(), 0xFF555555u) << x << "," << y;

    EXPECT_NE (image.getPixelAt (78, 55).getARGB(), 0xFF555555u) << "the button is drawn over the panel";
}
