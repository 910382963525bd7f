"""The soak's own arithmetic, without a network: the frame counts read off the mailboxes'
sequence words, and a rejoin's goal.

    PYTHONPATH=. python3 tests/soak_figures_test.py -v
"""
import unittest

from bench.soak.observer import over_goal, rejoin_recovery
from bench.soak.plan import REJOIN_AFTER_START_S
from protocol.game_mailbox import FrameCounter, frames_between
from lab.runner import main


class FrameCountsFromSequenceWords(unittest.TestCase):
    """The frame counter of the soak, the demo and the bench counts frames as the steps of a
    16-bit count between two looks."""

    def test_steps_between_looks(self):
        cases = [
            ("the first look counts nothing", [7], [0]),
            ("a few frames between looks", [5, 9, 12], [0, 4, 3]),
            ("no frame between looks", [5, 5], [0, 0]),
            ("across the word's wrap", [65534, 1], [0, 3]),
            # A restarted bridge clears its mailbox: its seq begins again, on either side of the
            # restart's rebase. That is not some 65 000 frames.
            ("a seq that began again", [3000, 3], [0, 0]),
            ("a seq that began again, just past its start", [20000, 20010, 2, 5], [0, 10, 0, 3]),
        ]
        for name, values, steps in cases:
            with self.subTest(name):
                counter = FrameCounter()
                self.assertEqual([counter.step(("client", "command"), value) for value in values], steps)

    def test_a_restarted_mailbox_counts_from_its_next_look(self):
        """The keys forgotten (one bridge's cleared mailbox) count nothing at their next look,
        whatever its value; the other keys count on."""
        counter = FrameCounter()
        for key in [("c1", "command"), ("c1", "event"), ("c2", "command")]:
            counter.step(key, 100)
        counter.forget(lambda key: key[0] == "c1")
        self.assertEqual(counter.step(("c1", "command"), 130), 0)
        self.assertEqual(counter.step(("c1", "event"), 7), 0)
        self.assertEqual(counter.step(("c2", "command"), 130), 30)
        self.assertEqual(counter.step(("c1", "command"), 135), 5)

    def test_readings_far_apart(self):
        """Two readings seconds apart (the bench's before and after) count every frame between
        them, across the wrap, however many."""
        for earlier, later, frames in [(10, 10, 0), (10, 40010, 40000), (65000, 464, 1000)]:
            with self.subTest(earlier=earlier, later=later):
                self.assertEqual(frames_between(earlier, later), frames)


class RejoinGoal(unittest.TestCase):
    """A rejoin's goal is its new game's start plus one search, one connect and a few ticks: a
    bridge whose start-up took long is not held to a goal from the restart."""

    def test_goal_from_the_new_games_start(self):
        since = 1000.0
        cases = [
            # name, the game's first command after the restart (s; None: none came), frames
            # stored after (s), the goal, over it
            ("stored soon after a late start", 2.0, 2.5, 2.0 + REJOIN_AFTER_START_S, False),
            ("stored after its goal", 0.5, 0.5 + REJOIN_AFTER_START_S + 0.1, 0.5 + REJOIN_AFTER_START_S,
             True),
            ("never stored", 0.5, None, 0.5 + REJOIN_AFTER_START_S, True),
            ("no game started", None, None, None, None),
        ]
        for name, started, stored, goal, over in cases:
            with self.subTest(name):
                recovery = rejoin_recovery("game quits, a new one joins", "c1", since, stored, 3.0,
                                                0 if started is None else since + started)
                self.assertEqual(recovery["game_started_after_s"], started)
                if goal is None:
                    self.assertIsNone(recovery["goal_s"])
                    continue
                self.assertAlmostEqual(recovery["goal_s"], goal)
                self.assertEqual(over_goal(recovery), over)


if __name__ == "__main__":
    main()
