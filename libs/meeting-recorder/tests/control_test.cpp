// The capture's control channel: order, an empty channel versus one whose senders are all gone, a send after
// the receiver is gone, and a waiting receiver woken by a send from another thread.
#include <gtest/gtest.h>

#include <thread>

#include "meeting_recorder/control.hpp"

namespace mr = meeting_recorder;
using mr::ControlEvent;
using mr::Received;

namespace {

TEST(ControlChannel, DeliversInOrderAndTellsEmptyFromClosed) {
    auto [tx, rx] = mr::make_control_channel();
    EXPECT_EQ(rx.try_receive().kind, Received::Kind::Empty);
    ASSERT_TRUE(tx.send(ControlEvent::Keep));
    mr::ControlSender second = tx;
    ASSERT_TRUE(second.send(ControlEvent::Pause));
    {
        mr::ControlSender dropped = std::move(tx);
    }
    const Received a = rx.try_receive();
    EXPECT_EQ(a.kind, Received::Kind::Event);
    EXPECT_EQ(a.event, ControlEvent::Keep);
    EXPECT_EQ(rx.receive_for(std::chrono::milliseconds(0)).event, ControlEvent::Pause);
    EXPECT_EQ(rx.try_receive().kind, Received::Kind::Empty);  // one sender is left
    second = mr::ControlSender();
    // Every sender is gone: a wait answers at once, however long it was allowed to be.
    EXPECT_EQ(rx.receive_for(std::chrono::hours(1)).kind, Received::Kind::Closed);
    EXPECT_EQ(rx.try_receive().kind, Received::Kind::Closed);
}

TEST(ControlChannel, QueuedEventsOutliveTheirSenders) {
    auto [tx, rx] = mr::make_control_channel();
    ASSERT_TRUE(tx.send(ControlEvent::Stop));
    tx = mr::ControlSender();
    EXPECT_EQ(rx.try_receive().event, ControlEvent::Stop);
    EXPECT_EQ(rx.try_receive().kind, Received::Kind::Closed);
}

TEST(ControlChannel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = mr::make_control_channel();
    ASSERT_TRUE(tx.send(ControlEvent::Keep));
    { mr::ControlReceiver gone = std::move(rx); }
    const auto sent = tx.send(ControlEvent::Stop);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().event, ControlEvent::Stop);
    EXPECT_FALSE(mr::ControlSender().send(ControlEvent::Keep));
}

TEST(ControlChannel, AWaitingReceiverWakesOnASendAndOnTheLastSenderLeaving) {
    auto [tx, rx] = mr::make_control_channel();
    std::thread sender([tx = std::move(tx)]() mutable {
        (void)tx.send(ControlEvent::Resume);
        tx = mr::ControlSender();
    });
    const Received first = rx.receive_for(std::chrono::hours(1));
    EXPECT_EQ(first.event, ControlEvent::Resume);
    EXPECT_EQ(rx.receive_for(std::chrono::hours(1)).kind, Received::Kind::Closed);
    sender.join();
}

}  // namespace
