"""The soak's own arithmetic, without a network: the frame counts read off the mailboxes'
sequence words, and a rejoin's goal.

    PYTHONPATH=. python3 tests/soak_figures_test.py -v
"""
import unittest

from bench import soak
from lab.runner import main


class FrameCountsFromSequenceWords(unittest.TestCase):
    """The observer counts frames as the steps of a 16-bit sequence word between two looks."""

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
                observer = soak.Observer(None, [])
                self.assertEqual([observer._delta(("client", "command"), value) for value in values], steps)


class RejoinGoal(unittest.TestCase):
    """A rejoin's goal is its new game's start plus one search, one connect and a few ticks: a
    bridge whose start-up took long is not held to a goal from the restart."""

    def test_goal_from_the_new_games_start(self):
        since = 1000.0
        cases = [
            # name, the game's first command after the restart (s; None: none came), frames
            # stored after (s), the goal, over it
            ("stored soon after a late start", 2.0, 2.5, 2.0 + soak.REJOIN_AFTER_START_S, False),
            ("stored after its goal", 0.5, 0.5 + soak.REJOIN_AFTER_START_S + 0.1, 0.5 + soak.REJOIN_AFTER_START_S,
             True),
            ("never stored", 0.5, None, 0.5 + soak.REJOIN_AFTER_START_S, True),
            ("no game started", None, None, None, None),
        ]
        for name, started, stored, goal, over in cases:
            with self.subTest(name):
                recovery = soak.rejoin_recovery("game quits, a new one joins", "c1", since, stored, 3.0,
                                                0 if started is None else since + started)
                self.assertEqual(recovery["game_started_after_s"], started)
                if goal is None:
                    self.assertIsNone(recovery["goal_s"])
                    continue
                self.assertAlmostEqual(recovery["goal_s"], goal)
                self.assertEqual(soak.over_goal(recovery), over)


if __name__ == "__main__":
    main()
