#!/usr/bin/python3
"""The link check (tools/check-sim-links.cmake) on small planted trees: which
libraries may link a simulator in sim/ or one marked KOV_SIMULATOR_LIBRARY and
which stop the configure step."""
import os
import subprocess
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-sim-links.cmake")

TOP = """cmake_minimum_required(VERSION 3.25)
project(planted LANGUAGES C)
include({check})
add_subdirectory(sim)
add_subdirectory(core)
{more}
kov_check_simulator_links()
"""

SIM = """add_library(sim_fake STATIC fake.c)
add_library(sim::fake ALIAS sim_fake)
add_library(sim_other STATIC other.c)
target_link_libraries(sim_other PUBLIC sim_fake)
"""

# Libraries that may link a simulator, and one that links none.
ALLOWED = """add_executable(program main.c)
target_link_libraries(program PRIVATE sim_fake)
add_library(host_library SHARED host.c)
set_target_properties(host_library PROPERTIES KOV_PROGRAM_LIBRARY ON)
target_link_libraries(host_library PRIVATE sim_fake)
add_library(test_support STATIC tests/support.c testing/more.c)
target_link_libraries(test_support PUBLIC sim_fake)
# A simulator library outside sim/ (as platform/usb's registry of simulated
# devices): programs, test code and simulators may link it.
add_library(core_registry STATIC testing/registry.c)
set_target_properties(core_registry PROPERTIES KOV_SIMULATOR_LIBRARY ON)
target_link_libraries(program PRIVATE core_registry)
target_link_libraries(test_support PUBLIC core_registry)
add_library(core_clean STATIC clean.c)
target_link_libraries(core_clean PUBLIC test_support_free)
add_library(test_support_free INTERFACE)
"""

# Each offending library, and the line the check names it with.
FORBIDDEN = [
    ("add_library(core_public STATIC a.c)\ntarget_link_libraries(core_public PUBLIC sim_fake)",
     "core: the static library core_public links the simulator sim_fake (sim)"),
    ("add_library(core_private STATIC b.c)\ntarget_link_libraries(core_private PRIVATE sim_other)",
     "core: the static library core_private links the simulator sim_other (sim)"),
    ("add_library(core_alias STATIC c.c)\ntarget_link_libraries(core_alias PUBLIC sim::fake)",
     "core: the static library core_alias links the simulator sim::fake (sim)"),
    ("add_library(core_interface INTERFACE)\ntarget_link_libraries(core_interface INTERFACE sim_fake)",
     "core: the interface library core_interface links the simulator sim_fake (sim)"),
    ("add_library(core_shared SHARED d.c)\ntarget_link_libraries(core_shared PRIVATE sim_fake)",
     "core: the shared library core_shared links the simulator sim_fake (sim)"),
    ("add_library(core_partly_test STATIC tests/e.c f.c)\ntarget_link_libraries(core_partly_test PUBLIC sim_fake)",
     "core: the static library core_partly_test links the simulator sim_fake (sim)"),
    ("add_library(core_on_registry STATIC h.c)\ntarget_link_libraries(core_on_registry PUBLIC core_registry)",
     "core: the static library core_on_registry links the simulator core_registry (core)"),
    # Linked from another folder than the one that made the library.
    ("add_library(core_elsewhere STATIC g.c)",
     "core: the static library core_elsewhere links the simulator sim_fake (sim)"),
]
ELSEWHERE = "target_link_libraries(core_elsewhere PRIVATE sim_fake)\n"


def write(root, path, text):
    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
    with open(os.path.join(root, path), "w", encoding="utf-8") as out:
        out.write(text)


def configure(core, elsewhere=""):
    """Configures a planted tree; returns (exit code, output)."""
    with tempfile.TemporaryDirectory() as root:
        more = "add_subdirectory(later)" if elsewhere else ""
        write(root, "CMakeLists.txt", TOP.format(check=CHECK, more=more))
        write(root, "sim/CMakeLists.txt", SIM)
        write(root, "core/CMakeLists.txt", core)
        if elsewhere:
            write(root, "later/CMakeLists.txt", elsewhere)
        for name in ("sim/fake.c", "sim/other.c", "core/main.c", "core/host.c", "core/tests/support.c",
                     "core/testing/more.c", "core/clean.c", "core/a.c", "core/b.c", "core/c.c", "core/d.c",
                     "core/tests/e.c", "core/f.c", "core/g.c", "core/h.c", "core/testing/registry.c"):
            write(root, name, "int main(void) { return 0; }\n" if name.endswith("main.c") else "int x;\n")
        run = subprocess.run(["cmake", "-S", root, "-B", os.path.join(root, "build"), "-G", "Ninja"],
                             capture_output=True, text=True)
        return run.returncode, run.stdout + run.stderr


class CheckSimLinksTest(unittest.TestCase):
    def test_programs_simulators_and_test_code_may_link_a_simulator(self):
        code, output = configure(ALLOWED)
        self.assertEqual(code, 0, output)
        self.assertNotIn("check-sim-links", output)

    def test_every_other_library_that_links_one_is_named(self):
        core = ALLOWED + "\n".join(text for text, _ in FORBIDDEN) + "\n"
        code, output = configure(core, ELSEWHERE)
        self.assertNotEqual(code, 0, output)
        self.assertIn(f"check-sim-links: {len(FORBIDDEN)} library link(s) reach a simulator in sim/:", output)
        for _, line in FORBIDDEN:
            self.assertIn(line, output)
        for allowed in ("program", "host_library", "test_support", "core_clean", "sim_other", "core_registry"):
            self.assertNotIn(f"library {allowed} links", output)


if __name__ == "__main__":
    unittest.main()
