#!/usr/bin/env python3
"""The plotting script end to end: which pictures it writes, their pixel sizes
read from the PNG header, what it prints, and its one-line errors.

Run by CTest; DRIFTSEG_SOURCE_DIR names the source tree (defaults to the
parent of this file's directory). Plain unittest, nothing from outside the
standard library: the script itself needs matplotlib and numpy.
"""

import gzip
import os
import shutil
import subprocess
import tempfile
import types
import unittest

SOURCE = os.environ.get("DRIFTSEG_SOURCE_DIR",
                        os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, "scripts", "driftseg-plot")

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# A data picture is 1400 px wide and 300 px per panel plus 100 px high.
TWO_PANELS = (1400, 2 * 300 + 100)
THREE_PANELS = (1400, 3 * 300 + 100)
TRACE_SIZE = (800, 500)

DATA_GENOMIC = (
    "pos\tx\trx\tseqs\n"
    "chr1:100\t1.0\t0.1\t0.5\n"
    "chr1:200\t1.2\t0.2\t0.5\n"
    "chr1:300\t-1\t0.0\t0.5\n"  # missing x: ignored
    "chr2:50-80 3.0 0.1 0.5\n"
    "chr2:90-120\n3.1\n0.1\n0.5\n"  # a record over several lines
)
DATA_ROWS = (
    "label x rx seqs\n"
    "chr1:100 1.0 0.1 0.5\n"
    "chr1:x 1.1 0.1 0.5\n"  # not CHROM:POS, so every row is plotted by row number
    "c 2.0 0.1 0.5\n"
    "d 2.2 0.1 0.5\n"
    "e 2.1 0.1 0.5\n"
)


def path_file(statuses, nr):
    """A path file with made-up but consistent values, one row per status."""
    head = ["Xstatus", "t", "SeqS", "X", "XrX", "XrrX", "Poutl", "ES", "MLS", "CIminS",
            "CImaxS"] + ["PR%d" % r for r in range(nr)] + [
            "PM1", "PM2", "PM3", "VitR", "VitM", "VitS", "PM1up", "PM1down"]
    lines = ["\t".join(head)]
    for t, st in enumerate(statuses):
        level = 1 if t < 2 else 3
        pr = [1.0 / nr] * nr
        row = [st, t, 0.5, level + 0.1, level, level + 0.05, 0.01 * t, level + 0.02, level,
               level - 0.5, level + 0.5] + pr + [0.001, 0, 0, 0 if t < 2 else nr - 1, 0, level,
                                                 0.0005, 0.0005]
        lines.append("\t".join(str(v) for v in row))
    return "\n".join(lines) + "\n"


TRACE = (
    "nS\t3\nmu\t1\t2\t3\n"
    "# iter 0 loglik -120.5\n"
    "nS\t3\nmu\t1\t2\t3\n"
    "# iter 1 loglik -80.25 eps 40.25\n"
    "# iter 2 loglik -nan eps -nan\n"
)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != PNG_SIGNATURE or head[12:16] != b"IHDR":
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="driftseg-plot-test-")
        self.addCleanup(shutil.rmtree, self.dir)

    def write(self, name, text, compress=False):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = text.encode() if isinstance(text, str) else text
        with open(path, "wb") as f:
            f.write(gzip.compress(data, mtime=0) if compress else data)
        return name  # the script runs in self.dir

    def run_plot(self, *args):
        return subprocess.run([SCRIPT] + list(args), cwd=self.dir, capture_output=True, text=True)

    def assert_ran(self, r):
        self.assertEqual(r.returncode, 0, "driftseg-plot failed; its standard error:\n" + r.stderr)

    def assert_png(self, path, size):
        self.assertTrue(os.path.exists(path), path + " was not written")
        self.assertEqual(png_size(path), size, path)


class Pictures(Scratch):
    def test_plotting_libraries_installed(self):
        interpreter = read_bytes(SCRIPT).split(b"\n", 1)[0][2:].strip().decode()
        r = subprocess.run([interpreter, "-c", "import matplotlib, numpy"], capture_output=True)
        self.assertEqual(r.returncode, 0,
                         "matplotlib or numpy is missing for %s: run scripts/install-deps "
                         "(Debian packages python3-matplotlib python3-numpy)" % interpreter)

    def test_data_picture_size_follows_the_panels(self):
        # (data file name, compressed, content, regimes, expected picture, size)
        cases = [
            ("dir/a.txt", False, DATA_GENOMIC, 1, "a.png", TWO_PANELS),
            ("b.txt.gz", True, DATA_ROWS, 2, "b.png", THREE_PANELS),
            ("c.tsv", False, DATA_GENOMIC, 3, "c.png", THREE_PANELS),
            ("noext", True, DATA_GENOMIC, 1, "noext.png", TWO_PANELS),
        ]
        for name, compress, text, nr, picture, size in cases:
            with self.subTest(name=name, nr=nr):
                data = self.write(name, text, compress)
                path = self.write(name + ".path", path_file([1, 1, 0, 2, 3], nr))
                r = self.run_plot(data, path)
                self.assert_ran(r)
                self.assertEqual(r.stdout, picture + "\n")
                self.assert_png(os.path.join(self.dir, picture), size)

    def test_trace_picture_and_output_directory(self):
        data = self.write("x/s.txt", DATA_GENOMIC)
        path = self.write("outs.txt.path", path_file([1, 1, 0, 1, 1], 2))
        trace = self.write("x/out_params.trace", TRACE)
        r = self.run_plot(data, path, trace, "-o", "pics/new")
        self.assert_ran(r)
        self.assertEqual(r.stdout, "pics/new/s.png\npics/new/out_params.trace.png\n")
        self.assert_png(os.path.join(self.dir, "pics/new/s.png"), THREE_PANELS)
        self.assert_png(os.path.join(self.dir, "pics/new/out_params.trace.png"), TRACE_SIZE)
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir, "pics/new"))),
                         ["out_params.trace.png", "s.png"])

    def test_same_inputs_give_the_same_bytes(self):
        data = self.write("s.txt", DATA_ROWS)
        path = self.write("s.path", path_file([1, 0, 1, 1, 2], 2))
        trace = self.write("t.trace", TRACE)
        pictures = []
        for out in ("one", "two"):
            self.assert_ran(self.run_plot(data, path, trace, "-o", out))
            pictures.append([read_bytes(os.path.join(self.dir, out, p))
                             for p in ("s.png", "t.trace.png")])
        self.assertEqual(pictures[0], pictures[1])

    def test_close_chromosome_names_take_a_second_line(self):
        # Ticks in pixels (a total of 1290 over an axis of 1290 px); a name of
        # four characters is 26 px wide. chr2 would touch chr1, so it goes
        # down; chr3 clears chr1 on the first line again.
        plot = types.ModuleType("driftseg_plot")
        with open(SCRIPT, encoding="utf-8") as f:
            exec(compile(f.read(), SCRIPT, "exec"), plot.__dict__)
        self.assertEqual(plot.staggered(["chr1", "chr2", "chr3", "chr4"], [10, 20, 40, 1000], 1290.0),
                         ["chr1", "\nchr2", "chr3", "chr4"])

    def test_help(self):
        r = self.run_plot("--help")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("usage: driftseg-plot DATAFILE PATHFILE [TRACE]"))
        self.assertIn("300 * panels + 100", r.stdout)
        self.assertEqual(r.stderr, "")


class Errors(Scratch):
    def test_expected_errors_are_one_line_and_status_1(self):
        good_data = self.write("d.txt", DATA_GENOMIC)
        good_path = self.write("d.path", path_file([1, 1, 0, 1, 1], 1))
        no_vits = path_file([1, 1, 0, 1, 1], 1).replace("VitS", "Vit")
        # (case, arguments, start of the message after "driftseg-plot: ")
        cases = [
            ("no arguments", [], "the following arguments are required"),
            ("unknown option", [good_data, good_path, "-q"], "unrecognized arguments"),
            ("-o without a value", [good_data, good_path, "-o"], "argument -o"),
            ("missing data file", ["nope.txt", good_path], "cannot read data file 'nope.txt'"),
            ("missing path file", [good_data, "nope.path"], "cannot read path file 'nope.path'"),
            ("missing trace", [good_data, good_path, "nope.trace"],
             "cannot read trace file 'nope.trace'"),
            ("data without header line", [self.write("e.txt", "pos x rx seqs"), good_path],
             "data file"),
            ("broken gzip data", [self.write("z.txt.gz", b"\x1f\x8bnot gzip\n"), good_path],
             "cannot read data file"),
            ("path without VitS", [good_data, self.write("n.path", no_vits)],
             "path file 'n.path' has no column VitS"),
            ("path with fewer rows", [good_data, self.write("f.path", path_file([1, 1], 1))],
             "path file 'f.path' has 2 rows but data file"),
            ("path field not a number",
             [good_data, self.write("w.path", path_file([1, 1, 0, 1, 1], 1).replace("0.04", "x"))],
             "path file 'w.path' holds a field that is not a number"),
            ("path row cut short",
             [good_data, self.write("c.path", path_file([1, 1, 0, 1, 1], 1)[:-8] + "\n")],
             "path file 'c.path', line 6"),
            ("trace without iteration lines", [good_data, good_path, self.write("t", "nS 3\n")],
             "trace file 't' holds no '# iter' line"),
        ]
        for case, args, message in cases:
            with self.subTest(case=case):
                r = self.run_plot(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("driftseg-plot: " + message), r.stderr)
                self.assertEqual([f for f in os.listdir(self.dir) if f.endswith(".png")], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
