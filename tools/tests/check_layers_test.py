#!/usr/bin/python3
"""check-layers on small planted trees: which includes it lets through."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-layers")

# (including file, include line, passes)
CASES = [
    ("quarn/qn_a.cpp", '#include "kel/mem/mem.h"', True),
    ("kel/mem/mem.cpp", '#include "quarn/qn_string.h"', False),
    ("kel/mem/mem.cpp", "#include <quarn/qn_string.h>", False),
    ("kel/mem/mem.cpp", '  #  include "quarn/qn_string.h"', False),
    ("printcore/engine/core/a.cpp", '#include "../../../printgate/zmq_server.h"', False),
    ("printcore/device/a.cpp", '#include "printcore/engine/core/b.h"', False),
    ("printcore/engine/core/a.cpp", '#include "printcore/device/kovlineprn.h"', True),
    ("printcore/device/kovlineprn.cpp", '#include "printcore/device/gebe/kovgebe.h"', False),
    # The core's public header stands below the back-end interface, which includes it.
    ("printcore/device/kovlineprn.h", '#include "printcore/device/kovlineprn_backend.h"', False),
    ("printcore/device/kovlineprn.h", '#include "printcore/device/prnio.h"', False),
    ("printcore/device/kovlineprn.h", '#include "platform/thread/thread.h"', True),
    ("printcore/device/kovlineprn_backend.h", '#include "printcore/device/kovlineprn.h"', True),
    ("printcore/device/r5/kovr5.cpp", '#include "printcore/device/lineprinter/kovlp.h"', True),
    ("printcore/device/virtual/a.cpp", '#include "printcore/device/kovlineprn_backend.h"', True),
    ("printcore/device/backends/a.cpp", '#include "printcore/device/bixolon/kovbixolon.h"', True),
    # What back-ends share stands below them: it uses the core and the other
    # shared folders, its tests may drive a back-end, and back-ends use it.
    ("printcore/device/prndl/prndl.cpp", '#include "printcore/device/lineprinter/kovlp.h"', False),
    ("printcore/device/bandjob/kovbandjob.h", '#include "printcore/device/r5/kovr5.h"', False),
    ("printcore/device/prndl/prndl.cpp", '#include "printcore/device/kovlineprn_internal.h"', True),
    ("printcore/device/prndl/prndl.cpp", '#include "printcore/device/bandjob/kovbandjob.h"', True),
    ("printcore/device/prndl/tests/flash_test.cpp", '#include "printcore/device/lineprinter/kovlp.h"', True),
    ("printcore/device/lineprinter/kovlp.cpp", '#include "printcore/device/prndl/prndl.h"', True),
    ("printcore/device/tests/a_test.cpp", '#include "printcore/device/virtual/kovvirtual.h"', True),
    ("printcore/engine/core/a.cpp", '#include "printcore/device/epson/kovepson.h"', False),
    ("printcore/engine/core/tests/a_test.cpp", '#include "printcore/device/virtual/kovvirtual.h"', True),
    ("printgate/a.cpp", '#include "printcore/device/virtual/kovvirtual.h"', False),
    ("tools/lineprn/a.cpp", '#include "printcore/device/virtual/kovvirtual.h"', True),
    ("platform/com/com.cpp", '#include "kel/mem/mem.h"', False),
    ("sim/kovhal/a.cpp", '#include "platform/ipc/ipc.h"', True),
    ("sim/kovhal/a.cpp", '#include "quarn/qn_string.h"', False),
    ("sim/lineprinter/a.cpp", '#include "kel/mem/mem.h"', False),
    ("sim/r5/a.cpp", '#include "printcore/device/kovlineprn.h"', False),
    ("platform/usb/usb.cpp", '#include "sim/lineprinter/lineprinter_sim.h"', False),
    ("kel/sys/sys.cpp", '#include "sim/kovhal/kovhal_state.h"', False),
    ("kel/sys/tests/sys_test.cpp", '#include "sim/kovhal/kovhal_state.h"', True),
    ("printcore/device/r5/r5_bench.cpp", '#include "sim/r5/r5_sim.h"', True),
    ("printgate/request_handlers.cpp", '#include "drawerhub/drawer_library.h"', False),
    ("drawerhub/drawer_pipe_client.h", '#include "printcore/device/basecom/pipecomw32.h"', True),
    ("drawerhub/drawer_library.cpp", '#include "printcore/engine/core/b.h"', False),
    ("printerctl/client/c.cpp", '#include "printgate/protocol/uposprinter.pb.h"', True),
    ("printerctl/client/c.h", '#include "printgate/protocol/printer_commands.h"', True),
    ("printgate/protocol/printer_commands.h", '#include "printgate/request_handlers.h"', False),
    ("printerctl/client/c.cpp", '#include "printgate/zmq_server.h"', False),
    ("printerctl/client/c.cpp", '#include "kel/mem/mem.h"', False),
    ("oposkit/text.h", '#include "printerctl/ctl/pos_printer_control.h"', False),
    ("oposkit/text.h", '#include "drawerctl/ctl/cash_drawer_control.h"', False),
    ("oposkit/text.cpp", '#include "platform/com/com_types.h"', True),
    ("drawerctl/ctl/a.cpp", '#include "oposkit/opos_codes.h"', True),
    ("printerctl/ctl/a.cpp", '#include "oposkit/opos_control_base.h"', True),
    ("drawerctl/ctl/a.cpp", '#include "printerctl/common/pos_printer_ids.h"', False),
    ("drawerctl/ctl/a.cpp", '#include "printerctl/ctl/pos_printer_control.h"', False),
    ("printerctl/ctl/a.cpp", '#include "drawerctl/ctl/cash_drawer_control.h"', False),
    ("drawerctl/ctl/a.cpp", '#include "drawerhub/drawerhub_settings.h"', False),
    ("drawerctl/client/c.cpp", '#include "printgate/protocol/uposprinter.pb.h"', False),
    ("drawerctl/client/c.cpp", '#include "drawerhub/protocol/cash_drawer_commands.h"', True),
    ("drawerctl/client/c.cpp", '#include "drawerhub/request_handlers.h"', False),
    ("drawerhub/protocol/list.h", '#include "drawerhub/drawer_library.h"', False),
    ("tools/oposprint/a.cpp", '#include "printgate/printgate_engine.h"', True),
    ("kel/font/tests/a.cpp", '#include "tools/fontgen/table.h"', False),
    # Inside kel: every module stands on kel/base, kel/init on every module.
    ("kel/sys/sys.cpp", '#include "kel/base/kel_base.h"', True),
    ("kel/sys/sys.cpp", '#include "kel/init/kel_init.h"', False),
    ("kel/code/code_registry.cpp", '#include "../init/kel_init.h"', False),
    ("kel/base/kel_paths.cpp", '#include "kel/fs/fs.h"', False),
    ("kel/base/kel_args.cpp", '#include "kel/init/kel_init.h"', False),
    ("kel/base/kel_paths.cpp", '#include "platform/folders/folders.h"', True),
    ("kel/init/kel_init.cpp", '#include "kel/sys/sys.h"', True),
    ("kel/sys/tests/sys_test.cpp", '#include "kel/init/kel_init.h"', True),
    ("kel/base/tests/a_test.cpp", '#include "kel/trace/trace.h"', True),
    ("quarn/qn_library.cpp", '#include "kel/base/kel_base.h"', True),
    ("printcore/engine/core/engine_start.cpp", '#include "kel/init/kel_init.h"', True),
    # The floors of the base modules: a module includes the floors below its
    # own, never one above nor one beside it; the rendering modules stand on
    # them all.
    ("kel/tas/tas_task.cpp", '#include "kel/log/log.h"', False),
    ("kel/tas/tas_sync.cpp", '#include "kel/trace/trace.h"', False),
    ("kel/tas/tas_task.cpp", '#include "kel/base/kel_hooks.h"', True),
    ("kel/trace/trace.cpp", '#include "kel/tas/tas.h"', True),
    ("kel/trace/trace.cpp", '#include "kel/sys/sys.h"', False),
    ("kel/pers/pers.cpp", '#include "kel/fs/fs.h"', False),
    ("kel/sys/sys.cpp", '#include "kel/pers/pers.h"', True),
    ("kel/sys/sys.cpp", '#include "kel/log/log.h"', False),
    ("kel/log/log.cpp", '#include "kel/sys/sys.h"', True),
    ("kel/log/log.cpp", '#include "kel/ton/ton.h"', False),
    ("kel/fs/fs.cpp", '#include "kel/log/log.h"', True),
    # The former knot: intl < str < mem < util < text, the clock (uhr) and
    # the code pages below them; each of its old circles is cut.
    ("kel/str/str_printf.cpp", '#include "kel/intl/intl.h"', True),
    ("kel/intl/intl.cpp", '#include "kel/text/text.h"', False),
    ("kel/intl/intl.cpp", '#include "kel/str/str.h"', False),
    ("kel/text/text.cpp", '#include "kel/str/str.h"', True),
    ("kel/str/str.cpp", '#include "kel/text/text.h"', False),
    ("kel/str/str.cpp", '#include "kel/util/util.h"', False),
    ("kel/str/str.cpp", '#include "kel/codepages/codepages.h"', True),
    ("kel/str/str_printf.cpp", '#include "kel/uhr/uhr.h"', True),
    ("kel/mem/mem_report.cpp", '#include "kel/str/str.h"', True),
    ("kel/str/str.cpp", '#include "kel/mem/mem.h"', False),
    ("kel/mem/mem.cpp", '#include "kel/uhr/uhr.h"', True),
    ("kel/uhr/uhr.cpp", '#include "kel/mem/mem.h"', False),
    ("kel/util/util.cpp", '#include "kel/mem/mem.h"', True),
    ("kel/mem/mem.cpp", '#include "kel/util/util.h"', False),
    ("kel/text/text_bits.cpp", '#include "kel/util/util.h"', True),
    ("kel/util/util.cpp", '#include "kel/text/text.h"', False),
    ("kel/codepages/codepages.cpp", '#include "kel/util/util.h"', False),
    ("kel/codepages/codepages.cpp", '#include "kel/trace/trace.h"', True),
    ("kel/util/util.cpp", '#include "kel/tcp/tcp.h"', False),
    ("kel/dgram/dgram.cpp", '#include "kel/tcp/tcp.h"', True),
    ("kel/tcp/tcp.cpp", '#include "kel/dgram/dgram.h"', False),
    ("kel/mem/mem.cpp", '#include "kel/gr/gr.h"', False),
    ("kel/gr/gr_dev.cpp", '#include "kel/dgram/dgram.h"', True),
    ("kel/tas/tests/tas_test.cpp", '#include "kel/log/log.h"', True),
    # The rendering modules on floors of their own: font < gr < code < lay,
    # all of them on the base modules, kel/init and what is above on them.
    ("kel/gr/text/gr_text.cpp", '#include "kel/font/font.h"', True),
    ("kel/font/font_file.cpp", '#include "kel/gr/gr.h"', False),
    ("kel/font/font_file.cpp", '#include "kel/code/code.h"', False),
    ("kel/font/font_file.cpp", '#include "kel/lay/lay.h"', False),
    ("kel/font/font_file.cpp", '#include "kel/mem/mem.h"', True),
    ("kel/code/code.h", '#include "kel/gr/gr.h"', True),
    ("kel/code/code.h", '#include "kel/font/font.h"', True),
    ("kel/gr/gr_dev.cpp", '#include "kel/code/code.h"', False),
    ("kel/gr/gr_dev.cpp", '#include "kel/lay/lay.h"', False),
    ("kel/font/font_file.cpp", '#include "../init/kel_init.h"', False),
    ("kel/code/code_draw.cpp", '#include "kel/lay/lay.h"', False),
    ("kel/lay/lay_feld.cpp", '#include "kel/code/code.h"', True),
    ("kel/lay/lay_mgr.cpp", '#include "kel/init/kel_init.h"', False),
    ("kel/init/kel_init.cpp", '#include "kel/lay/lay.h"', True),
    ("kel/gr/tests/gr_dev_test.cpp", '#include "kel/init/kel_init.h"', True),
    ("kel/gr/tests/gr_dev_test.cpp", '#include "kel/code/code.h"', False),
    ("kel/lay/tests/lay_test.cpp", '#include "kel/gr/tests/gr_test_canvas.h"', True),
    ("quarn/qn_a.cpp", '#include "kel/lay/lay.h"', False),  # quarn uses no rendering module
    # quarn's floors: the framework classes of its root < kelcfg < proc < trc
    # < init (the library start); the layers above reach every floor.
    ("quarn/kelcfg/kelcfg_lock.cpp", '#include "quarn/qn_namespace.h"', True),
    ("quarn/kelcfg/qn_config.cpp", '#include "quarn/kelcfg/kelcfg.h"', True),
    ("quarn/proc/proc_start.cpp", '#include "quarn/kelcfg/kelcfg.h"', True),
    ("quarn/trc/trc.cpp", '#include "quarn/proc/proc_lock.h"', True),
    ("quarn/trc/qn_trace.h", '#include "quarn/trc/trc.h"', True),
    ("quarn/init/qn_library.cpp", '#include "quarn/trc/trc_manager.h"', True),
    ("quarn/init/qn_library.cpp", '#include "quarn/qn_beep.h"', True),
    ("quarn/qn_time.cpp", '#include "quarn/trc/trc.h"', False),
    ("quarn/qn_object.cpp", '#include "quarn/kelcfg/kelcfg.h"', False),
    ("quarn/qn_xml.cpp", '#include "quarn/init/qn_library.h"', False),
    ("quarn/kelcfg/kelcfg_store.cpp", '#include "quarn/proc/proc_lock.h"', False),
    ("quarn/proc/proc_kobj.cpp", '#include "quarn/trc/trc.h"', False),
    ("quarn/trc/trc.cpp", '#include "quarn/init/qn_library.h"', False),
    ("quarn/tests/qn_a_test.cpp", '#include "quarn/trc/trc.h"', False),
    ("printcore/device/kovlineprn.cpp", '#include "quarn/trc/qn_trace.h"', True),
    ("drawerhub/drawer_library.cpp", '#include "quarn/init/qn_library.h"', False),  # drawerhub uses no quarn
    ("kel/lay/lay_mgr.cpp", '#include "quarn/trc/trc.h"', False),
    # The engine's floors: its root (the exports' declarations) < label,
    # records < fonts, xmllabel, core < convert, service < lifecycle, directio
    # < init (the start that plugs the parts into the core's hooks). An
    # engine part's tests reach the whole engine.
    ("printcore/engine/core/engine_printer.cpp", '#include "printcore/engine/printcore_exports.h"', True),
    ("printcore/engine/core/engine_label_print.cpp", '#include "printcore/engine/label/label.h"', True),
    ("printcore/engine/fonts/font_build.cpp", '#include "printcore/engine/records/engine_records.h"', True),
    ("printcore/engine/lifecycle/lifecycle_calls.cpp", '#include "printcore/engine/convert/converter.h"', True),
    ("printcore/engine/init/printcore_start.cpp", '#include "printcore/engine/xmllabel/xml_label.h"', True),
    ("printcore/engine/init/printcore_start.cpp", '#include "printcore/engine/core/engine_hooks.h"', True),
    ("printcore/engine/printcore_clock.cpp", '#include "printcore/engine/core/engine_instance.h"', False),
    ("printcore/engine/core/engine_start.cpp", '#include "printcore/engine/init/engine_init.h"', False),
    ("printcore/engine/core/engine_label_print.cpp", '#include "printcore/engine/fonts/font_complete.h"', False),
    ("printcore/engine/label/label.cpp", '#include "printcore/engine/core/engine_instance.h"', False),
    ("printcore/engine/convert/converter.cpp", '#include "printcore/engine/lifecycle/lifecycle.h"', False),
    ("printcore/engine/service/service_init.cpp", '#include "printcore/engine/convert/converter.h"', False),
    ("printcore/engine/directio/directio.cpp", '#include "printcore/engine/lifecycle/lifecycle.h"', False),
    ("printcore/engine/directio/tests/a_test.cpp", '#include "printcore/engine/lifecycle/lifecycle.h"', True),
    ("printcore/engine/tests/a_test.cpp", '#include "printcore/engine/core/engine_instance.h"', True),
    ("printgate/printgate_engine.cpp", '#include "printcore/engine/service/printcore_service.h"', True),
    ("printcore/device/kovlineprn.cpp", '#include "printcore/engine/printcore_exports.h"', False),
    # Inside platform: the other services < platform/registry < platform/com.
    ("platform/registry/registry.cpp", '#include "platform/com/com_types.h"', False),
    ("platform/registry/registry.cpp", '#include "platform/utf16/utf16.h"', True),
    ("platform/com/activation.cpp", '#include "platform/registry/registry.h"', True),
    ("platform/utf16/utf16.cpp", '#include "platform/com/com_types.h"', False),
    ("platform/ipc/ipc.cpp", '#include "platform/registry/registry.h"', False),
    ("printerctl/ctl/a.cpp", '#include "platform/com/activation.h"', True),
    # The simulators: their registry for sim/ and tests (platform/usb's device
    # interface carries none of it, the registry's own library lies in testing/); their
    # hooks installed by a program's start code.
    ("printcore/device/prnio.cpp", '#include "platform/usb/testing/usb_sim_registry.h"', False),
    ("tools/lineprn/lineprn.cpp", '#include "platform/usb/testing/usb_sim_registry.h"', False),
    ("printgate/main.cpp", '#include "platform/usb/testing/usb_sim_registry.h"', False),
    ("printcore/device/tests/a_test.cpp", '#include "platform/usb/testing/usb_sim_registry.h"', True),
    ("sim/lineprinter/a.cpp", '#include "platform/usb/testing/usb_sim_registry.h"', True),
    ("platform/usb/usb.cpp", '#include "platform/usb/testing/usb_sim_registry.h"', False),
    ("platform/usb/testing/usb_sim_registry.cpp", '#include "platform/usb/testing/usb_sim_registry.h"', True),
    ("printgate/main.cpp", '#include "sim/lineprinter/usb_backend.h"', True),
    ("printcore/printcore_library_start.cpp", '#include "sim/lineprinter/usb_backend.h"', True),
    ("printcore/printcore_library_start.cpp", '#include "printgate/zmq_server.h"', False),
    ("printgate/request_handlers.cpp", '#include "sim/lineprinter/usb_backend.h"', False),
    ("printcore/device/kovlineprn.cpp", '#include "sim/lineprinter/usb_backend.h"', False),
    ("tools/lineprn/lineprn.cpp", '#include "sim/lineprinter/usb_backend.h"', True),
    ("kel/mem/mem.cpp", '#include "mem_pool.h"', True),
    ("kel/mem/mem.cpp", "#include <gtest/gtest.h>", True),
]


# The back-end list of the planted trees, and the folders it names; the
# shared ones (what back-ends share) are listed without a record.
BACKENDS = ["virtual", "epson", "lineprinter", "prndl", "bandjob", "r5", "gebe", "bixolon"]
SHARED = {"prndl", "bandjob"}


def plant_backends(root, backends=BACKENDS):
    """The device layer's back-end list and its folders."""
    os.makedirs(os.path.join(root, "printcore/device/backends"), exist_ok=True)
    with open(os.path.join(root, "printcore/device/backends/backends.list"), "w", encoding="utf-8") as out:
        out.write("# planted\n" + "".join(folder + ("\n" if folder in SHARED else f"  kRecord_{folder}\n")
                                           for folder in backends))
    for folder in backends:
        os.makedirs(os.path.join(root, "printcore/device", folder), exist_ok=True)


def plant(root, source, line):
    plant_backends(root)
    for path in (source, "printgate/zmq_server.h", "kel/mem/mem_pool.h", "kel/init/kel_init.h"):
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "a", encoding="utf-8") as out:
            out.write("// first line\n" + (line + "\n" if path == source else ""))


def run_check(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for source, line, passes in CASES:
            with self.subTest(source=source, line=line), tempfile.TemporaryDirectory() as root:
                plant(root, source, line)
                run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
                self.assertEqual(run.returncode, 0 if passes else 1, run.stdout + run.stderr)
                if not passes:
                    self.assertIn(source + ":2:", run.stdout)

    def test_an_upward_include_inside_kel_names_both_floors(self):
        with tempfile.TemporaryDirectory() as root:
            plant(root, "kel/tas/tas_task.cpp", '#include "kel/log/log.h"')
            run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stdout.splitlines(),
                             ["kel/tas/tas_task.cpp:2: kel/tas may not include kel/log/log.h (kel/log); "
                              "it reaches kel/base, kel/tas, platform, platform/com, platform/registry"])

    def test_an_upward_include_between_rendering_modules_names_both_floors(self):
        with tempfile.TemporaryDirectory() as root:
            plant(root, "kel/gr/gr_dev.cpp", '#include "kel/lay/lay.h"')
            run = run_check(root)
            self.assertEqual(run.returncode, 1)
            lines = run.stdout.splitlines()
            self.assertEqual(len(lines), 1, run.stdout)
            self.assertTrue(lines[0].startswith("kel/gr/gr_dev.cpp:2: kel/gr may not include kel/lay/lay.h (kel/lay); "
                                                "it reaches kel/base, "), lines[0])
            reach = lines[0].split("it reaches ")[1].split(", ")
            self.assertIn("kel/font", reach)
            self.assertNotIn("kel/code", reach)
            self.assertNotIn("kel/lay", reach)

    def test_every_fault_is_listed(self):
        with tempfile.TemporaryDirectory() as root:
            plant(root, "kel/a.cpp", '#include "quarn/b.h"\n#include "printgate/c.h"')
            plant(root, "platform/d.cpp", '#include "kel/e.h"')
            run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(sorted(line.split(": ")[0] for line in run.stdout.splitlines()),
                             ["kel/a.cpp:2", "kel/a.cpp:3", "platform/d.cpp:2"])


class HolesTest(unittest.TestCase):
    """Includes that once passed unseen: a layer wider than its code, a file in
    no layer, a computed include, the inline and template kinds, and code that
    is no test including a test helper."""

    CASES = [
        # (file, its lines, the fault it gives or None)
        ("drawerhub/drawer_library.cpp", '#include "kel/lay/lay.h"', "drawerhub may not include kel/lay/lay.h"),
        ("drawerhub/drawer_library.cpp", '#include "quarn/trc/trc.h"', "drawerhub may not include quarn/trc/trc.h"),
        ("drawerhub/drawer_pipe_client.h", '#include "printcore/device/kovlineprn.h"',
         "drawerhub may not include printcore/device/kovlineprn.h"),
        ("quarn/trc/trc.cpp", '#include "kel/gr/gr.h"', "quarn/trc may not include kel/gr/gr.h"),
        ("quarn/init/qn_library.cpp", '#include "kel/init/kel_init.h"',
         "quarn/init may not include kel/init/kel_init.h"),
        ("printcore/device/kovlineprn.cpp", '#include "kel/font/font.h"',
         "printcore/device may not include kel/font/font.h"),
        ("printcore/device/r5/kovr5.cpp", '#include "kel/code/code.h"',
         "printcore/device/r5 may not include kel/code/code.h"),
        ("printgate/request_handlers.cpp", '#include "printcore/engine/core/engine_instance.h"',
         "printgate may not include printcore/engine/core/engine_instance.h"),
        ("printgate/request_handlers.cpp", '#include "printcore/device/kovlineprn.h"',
         "printgate may not include printcore/device/kovlineprn.h"),
        ("printgate/request_handlers.cpp", '#include "kel/mem/mem.h"', "printgate may not include kel/mem/mem.h"),
        ("printgate/printgate_framework.cpp", '#include "quarn/trc/qn_trace.h"', None),
        ("printgate/printgate_engine.cpp", '#include "printcore/engine/service/printcore_service.h"', None),
        ("printgate/tests/a_test.cpp", '#include "printcore/engine/core/tests/engine_test_env.h"', None),
        ("printcore/device/tests/a_test.cpp", '#include "kel/code/code.h"', None),
        ("quarn/tests/qn_a_test.cpp", '#include "kel/init/kel_init.h"', None),
        ("kiosk/kiosk.cpp", '#include "platform/ipc/ipc.h"', "kiosk/kiosk.cpp: in no layer"),
        ("printcore/engine/core/a.cpp", '#define H "printgate/zmq_server.h"\n#include H',
         "printcore/engine/core/a.cpp:3: computed include H"),
        ("kel/font/font_tt.cpp", "#include <ft2build.h>\n#include FT_FREETYPE_H", None),
        ("printcore/engine/core/a.inl", '#include "printgate/zmq_server.h"',
         "printcore/engine/core may not include printgate/zmq_server.h"),
        ("printcore/engine/core/a.tpp", '#include "printgate/zmq_server.h"',
         "printcore/engine/core may not include printgate/zmq_server.h"),
        ("printcore/device/backends/kovlineprn_backends.cpp.in", '#include "printcore/engine/core/b.h"',
         "printcore/device/backends may not include printcore/engine/core/b.h"),
        ("printcore/device/backends/kovlineprn_backends.cpp.in", '#include "printcore/device/kovlineprn_backend.h"',
         None),
        ("printcore/device/kovlineprn.cpp", '#include "printcore/device/testing/kovlineprn_testing.h"',
         "is no test and may not include the test helper printcore/device/testing/kovlineprn_testing.h"),
        ("printgate/request_handlers.cpp", '#include "printgate/tests/recording_engine.h"',
         "is no test and may not include the test helper printgate/tests/recording_engine.h"),
        ("printcore/device/backendtest/env.h", '#include "printcore/device/testing/kovlineprn_testing.h"', None),
        ("sim/lineprinter/a.cpp", '#include "platform/usb/testing/usb_sim_registry.h"', None),
    ]

    def test_cases(self):
        for source, lines, fault in self.CASES:
            with self.subTest(source=source, lines=lines), tempfile.TemporaryDirectory() as root:
                plant(root, source, lines)
                run = run_check(root)
                self.assertEqual(run.returncode, 0 if fault is None else 1, run.stdout + run.stderr)
                if fault is not None:
                    self.assertIn(fault, run.stdout)
                    self.assertEqual(len(run.stdout.splitlines()), 1, run.stdout)


class CompilerReadsTest(unittest.TestCase):
    """The check reads a source as the preprocessor does: continuation lines
    joined, comments one space, literals whole, every include kind and every
    C++ file kind; FreeType's header macros pass only where FreeType defines
    them. Each case plants kel/font code that reaches the engine, or seems to,
    and g++ -MM says whether the compiler reads the engine's header."""

    ENGINE = "printcore/engine/core/engine_printer.h"
    FAULT = "kel/font may not include printcore/engine/core/engine_printer.h"
    COMPUTED = "computed include FT_EVIL_H: name the header as a path, so that its layer can be checked " \
               "(FT_EVIL_H is defined at "
    CASES = [
        # (file, its lines after a first line, the fault and its line or None)
        ("kel/font/a.cpp", f'#define FT_EVIL_H "{ENGINE}"\n#include FT_EVIL_H', (3, COMPUTED + "kel/font/a.cpp:2")),
        ("kel/font/a.cpp", f'#include \\\n"{ENGINE}"', (2, FAULT)),
        ("kel/font/a.cpp", f'# \\\n include \\  \n "{ENGINE}"', (2, FAULT)),
        ("kel/font/a.cpp", f'#/**/include "{ENGINE}"', (2, FAULT)),
        ("kel/font/a.cpp", f'#include_next "{ENGINE}"', (2, FAULT)),
        ("kel/font/a.cpp", f'%:include "{ENGINE}"', (2, FAULT)),
        ("kel/font/a.cpp", f'#import "{ENGINE}"', (2, FAULT)),
        ("kel/font/a.cppm", f'#include "{ENGINE}"', (2, FAULT)),
        ("kel/font/a.ixx", f'#include <{ENGINE}>', (2, FAULT)),
        ("kel/font/a.cpp", f'/* a comment that ends\n   before the directive */ #include "{ENGINE}"', (3, FAULT)),
        ("kel/font/a.cpp", f'const char* opener = "/*";\n#include "{ENGINE}"', (3, FAULT)),
        ("kel/font/a.cpp", f'/*\n#include "{ENGINE}"\n*/', None),
        ("kel/font/a.cpp", f'// a note \\\n#include "{ENGINE}"', None),
        ("kel/font/a.cpp", f'const char* source = R"cpp(\n#include "{ENGINE}"\n)cpp";', None),
        ("kel/font/a.cpp", f"int thousand = 1'000; /* it's\n#include \"{ENGINE}\"\n*/", None),
        ("kel/font/a.cpp", "#include <ft2build.h>\n#include FT_FREETYPE_H", None),
    ]

    def compiler_reads_engine(self, root, source):
        run = subprocess.run(["g++", "-x", "c++", "-std=c++20", "-w", "-MM", "-I", root, "-I", "/usr/include/freetype2",
                              os.path.join(root, source)], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        return self.ENGINE in run.stdout

    def test_cases(self):
        compiler = shutil.which("g++")
        if compiler is None:
            print("CompilerReadsTest: no g++ on PATH: the cases are not compared with what g++ -MM reads")
        for source, lines, fault in self.CASES:
            with self.subTest(source=source, lines=lines), tempfile.TemporaryDirectory() as root:
                plant(root, source, lines)
                plant(root, self.ENGINE, "")
                run = run_check(root)
                self.assertEqual(run.returncode, 0 if fault is None else 1, run.stdout + run.stderr)
                if fault is not None:
                    line, text = fault
                    self.assertEqual(len(run.stdout.splitlines()), 1, run.stdout)
                    self.assertTrue(run.stdout.startswith(f"{source}:{line}: "), run.stdout)
                    self.assertIn(text, run.stdout)
                if compiler and "FT_FREETYPE_H" not in lines:
                    self.assertEqual(self.compiler_reads_engine(root, source), fault is not None)

    def test_freetype_macro_defined_by_the_tree_is_computed(self):
        definitions = [
            ("kel/font/ft_names.h", f'#define FT_FREETYPE_H "{self.ENGINE}"', "kel/font/ft_names.h:2"),
            ("kel/font/CMakeLists.txt", f'add_compile_definitions(FT_FREETYPE_H="{self.ENGINE}")',
             "kel/font/CMakeLists.txt:2"),
        ]
        for where, definition, defined_at in definitions:
            with self.subTest(where=where), tempfile.TemporaryDirectory() as root:
                plant(root, "kel/font/font_tt.cpp", "#include <ft2build.h>\n#include FT_FREETYPE_H")
                plant(root, where, definition)
                run = run_check(root)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertEqual(run.stdout.splitlines(),
                                 ["kel/font/font_tt.cpp:3: computed include FT_FREETYPE_H: name the header as a path, "
                                  f"so that its layer can be checked (FT_FREETYPE_H is defined at {defined_at}, "
                                  "not by FreeType)"])


class FolderPairTest(unittest.TestCase):
    """Two folders whose code includes each other fail even where their layers
    allow both includes; back-ends with a record and test code may."""

    CASES = [
        # (first file, its include, second file, its include, fault line or None)
        ("printcore/device/gateway/a.cpp", "printcore/device/basecom/b.h",
         "printcore/device/basecom/b.cpp", "printcore/device/gateway/a.h",
         "printcore/device/basecom/b.cpp:2: printcore/device/basecom and printcore/device/gateway include each "
         "other (printcore/device/gateway/a.h; printcore/device/gateway/a.cpp:2: printcore/device/basecom/b.h); "
         "one of them must stand below the other"),
        ("kel/gr/gr_dev.cpp", "kel/gr/text/gr_text.h", "kel/gr/text/gr_text.cpp", "kel/gr/gr.h",
         "kel/gr/gr_dev.cpp:2: kel/gr and kel/gr/text include each other (kel/gr/text/gr_text.h; "
         "kel/gr/text/gr_text.cpp:2: kel/gr/gr.h); one of them must stand below the other"),
        ("printcore/device/lineprinter/kovlp.cpp", "printcore/device/r5/kovr5.h",
         "printcore/device/r5/kovr5.cpp", "printcore/device/lineprinter/kovlp.h", None),
        ("printcore/device/prndl/prndl.cpp", "printcore/device/bandjob/kovbandjob.h",
         "printcore/device/bandjob/kovbandjob.cpp", "printcore/device/prndl/prndl.h",
         "printcore/device/bandjob/kovbandjob.cpp:2: printcore/device/bandjob and printcore/device/prndl include "
         "each other (printcore/device/prndl/prndl.h; printcore/device/prndl/prndl.cpp:2: "
         "printcore/device/bandjob/kovbandjob.h); one of them must stand below the other"),
        ("printcore/device/basecom/b.cpp", "printcore/device/gateway/a.h",
         "printcore/device/gateway/a_test.cpp", "printcore/device/basecom/b.h", None),
        ("printcore/device/basecom/b.cpp", "printcore/device/gateway/a.h",
         "printcore/device/gateway/tests/a.cpp", "printcore/device/basecom/b.h", None),
    ]

    def test_cases(self):
        for first, first_include, second, second_include, fault in self.CASES:
            with self.subTest(first=first, second=second), tempfile.TemporaryDirectory() as root:
                plant(root, first, f'#include "{first_include}"')
                plant(root, second, f'#include "{second_include}"')
                run = run_check(root)
                self.assertEqual(run.returncode, 0 if fault is None else 1, run.stdout + run.stderr)
                self.assertEqual(run.stdout.splitlines(), [] if fault is None else [fault])


class BackendListTest(unittest.TestCase):
    """The back-end folders are the list's: a folder off it, or a listed one
    that is missing, fails rather than joining the core's layer."""

    def test_folder_off_the_list_fails(self):
        with tempfile.TemporaryDirectory() as root:
            plant(root, "printcore/device/newprn/kovnew.cpp", '#include "printcore/device/gebe/kovgebe.h"')
            run = run_check(root)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            self.assertIn("printcore/device/newprn: a folder that printcore/device/backends/backends.list "
                          "does not list as a back-end", run.stdout)
            # Without the rule it would be core code including a back-end: that fault stays.
            self.assertIn("printcore/device/newprn/kovnew.cpp:2:", run.stdout)

    def test_listed_folder_is_a_back_end(self):
        with tempfile.TemporaryDirectory() as root:
            plant(root, "printcore/device/newprn/kovnew.cpp", '#include "printcore/device/gebe/kovgebe.h"')
            plant_backends(root, BACKENDS + ["newprn"])
            run = run_check(root)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            with open(os.path.join(root, "printcore/device/kovlineprn.cpp"), "w", encoding="utf-8") as out:
                out.write('// first line\n#include "printcore/device/newprn/kovnew.h"\n')
            run = run_check(root)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            self.assertIn("printcore/device/kovlineprn.cpp:2: printcore/device may not include", run.stdout)

    def test_listed_folder_missing_fails(self):
        cases = [
            (BACKENDS + ["ghost"], "backends.list:10: the back-end folder printcore/device/ghost is missing"),
            (BACKENDS + ["tests"], "backends.list:10: tests cannot be a back-end folder"),
            (BACKENDS + ["r5"], "backends.list:10: r5 cannot be a back-end folder"),
        ]
        for backends, fault in cases:
            with self.subTest(fault=fault), tempfile.TemporaryDirectory() as root:
                plant(root, "printcore/device/kovlineprn.cpp", '#include "printcore/device/kovlineprn.h"')
                plant_backends(root, backends)
                if "ghost" in backends:
                    os.rmdir(os.path.join(root, "printcore/device/ghost"))
                run = run_check(root)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertIn(fault, run.stdout)

    def test_missing_list_fails(self):
        with tempfile.TemporaryDirectory() as root:
            plant(root, "printcore/device/kovlineprn.cpp", '#include "printcore/device/kovlineprn.h"')
            os.remove(os.path.join(root, "printcore/device/backends/backends.list"))
            run = run_check(root)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            self.assertIn("backends.list: missing", run.stdout)


if __name__ == "__main__":
    unittest.main()
