#!/usr/bin/env python3
"""The plotting script end to end: which pictures it writes, their pixel sizes
read from the PNG header, what it prints, and its one-line errors.

Run by CTest; DRIFTSEG_SOURCE_DIR names the source tree (defaults to the
parent of this file's directory). Plain unittest, nothing from outside the
standard library: the script itself needs matplotlib and numpy.
"""

import gzip
import json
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

# A data picture is 1400 px wide; 400 px for the signal, 150 for each panel
# below it, 100 of margins.
TWO_PANELS = (1400, 400 + 150 + 100)
THREE_PANELS = (1400, 400 + 2 * 150 + 100)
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


# Segment tables: one of the file d (ID d) and one of all files, where d's
# rows are among another file's.
SEG_D = (
    "ID\tchrom\tloc.start\tloc.end\tnum.mark\tseg.mean\n"
    "d\tchr1\t100\t200\t2\t1.1000\n"
    "d\tchr2\t50\t120\t2\t3.0500\n"
)
SEG_ALL = (
    "ID\tchrom\tloc.start\tloc.end\tnum.mark\tseg.mean\n"
    "other\tchr1\t1\t9\t5\t7.0000\n"
    "d\tchr1\t100\t200\t2\t1.1000\n"
    "d\tchr2\t50\t120\t2\t3.0500\n"
)


def plot_module():
    """The script as a module, to call its functions."""
    plot = types.ModuleType("driftseg_plot")
    with open(SCRIPT, encoding="utf-8") as f:
        exec(compile(f.read(), SCRIPT, "exec"), plot.__dict__)
    return plot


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
            ("e.csv", False, DATA_GENOMIC, 1, "e.csv.png", TWO_PANELS),  # the ID keeps .csv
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
        plot = plot_module()
        self.assertEqual(plot.staggered(["chr1", "chr2", "chr3", "chr4"], [10, 20, 40, 1000], 1290.0),
                         ["chr1", "\nchr2", "chr3", "chr4"])

    def test_help(self):
        r = self.run_plot("--help")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("usage: driftseg-plot DATAFILE PATHFILE [TRACE]"))
        self.assertIn("400 + 150 * (panels - 1)", r.stdout)
        for option in ("--seg FILE", "--log2", "--chrom NAME"):
            self.assertIn(option, r.stdout)
        self.assertEqual(r.stderr, "")


def interpreter():
    """The interpreter of the script's first line, which has matplotlib and
    numpy (the one running these tests may not)."""
    return read_bytes(SCRIPT).split(b"\n", 1)[0][2:].strip().decode()


class CopyNumber(Scratch):
    def in_script(self, code):
        """Runs `code` with the script's interpreter in the scratch directory,
        the script loaded as `plot`; returns what it printed as JSON."""
        prelude = ("import json, sys, types\n"
                   "plot = types.ModuleType('driftseg_plot')\n"
                   "exec(compile(open(sys.argv[1], encoding='utf-8').read(), sys.argv[1], 'exec'),"
                   " plot.__dict__)\n")
        r = subprocess.run([interpreter(), "-c", prelude + code, SCRIPT], cwd=self.dir,
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_ids_are_those_of_the_segment_tables(self):
        plot = plot_module()
        for path, ident in (("dir/a.txt.gz", "a"), ("b.tsv", "b"), ("c.csv", "c.csv"),
                            ("x.tar.gz", "x.tar"), (".txt", ".txt"), ("t\tab\n.txt", "t\\tab\\n"),
                            ("e\x1b.txt", "e\\x1b")):
            self.assertEqual(plot.data_id(path), ident, path)

    def test_segments_of_the_id_on_the_axis(self):
        self.write("all.seg", SEG_ALL)
        got = self.in_script(
            "rows = plot.read_segments('all.seg', 'd')\n"
            "labels = [b'chr1:100', b'chr1:200', b'chr1:300', b'chr2:50-80', b'chr2:90-120']\n"
            "axis = plot.positions(labels)\n"
            "alone = plot.positions(labels[:3])\n"
            "rowwise = plot.positions([b'a', b'b', b'c'])\n"
            "f = lambda lines: [[float(a), float(b), m] for (a, b), m in lines]\n"
            "print(json.dumps({'rows': rows,\n"
            "  'lines': f(plot.segment_lines(rows, axis.place)),\n"
            "  'absent': f(plot.segment_lines([('chr9', 1, 2, 0.5)], axis.place)),\n"
            "  'alone': f(plot.segment_lines(rows, alone.place)), 'alone_label': alone.xlabel,\n"
            "  'rowwise': f(plot.segment_lines([('x', 2, 3, 0.25)], rowwise.place)),\n"
            "  'neutral': [plot.neutral(False), plot.neutral(True)]}))\n")
        self.assertEqual(got["rows"], [["chr1", 100, 200, 1.1], ["chr2", 50, 120, 3.05]])
        # chr1 spans 100..300 (201 wide), chr2 50..120: chr2 starts at 201.
        self.assertEqual(got["lines"], [[0.0, 100.0, 1.1], [201.0, 271.0, 3.05]])
        self.assertEqual(got["absent"], [])  # a chromosome that is not drawn
        # One chromosome alone stands on its own coordinates.
        self.assertEqual(got["alone"], [[100.0, 200.0, 1.1]])
        self.assertEqual(got["alone_label"], "position on chr1")
        self.assertEqual(got["rowwise"], [[2.0, 3.0, 0.25]])  # row numbers
        self.assertEqual(got["neutral"], [1.0, 0.0])

    def test_legend_outside_the_data_and_a_smaller_outlier_panel(self):
        self.write("d.txt", DATA_GENOMIC)
        self.write("d.path", path_file([1, 1, 0, 2, 3], 2))
        self.write("d.seg", SEG_D)
        got = self.in_script(
            "plot.load_plotting()\n"
            "cols = plot.read_path('d.path')\n"
            "labels = plot.read_labels('d.txt')\n"
            "out = {}\n"
            "for name, segs, log2 in (('seg', plot.read_segments('d.seg', 'd'), False),\n"
            "                         ('vits', None, True)):\n"
            "    fig = plot.data_figure('d', labels, cols, segs, log2)\n"
            "    fig.canvas.draw()\n"
            "    ax = fig.axes\n"
            "    box = lambda a: a.get_window_extent()\n"
            "    out[name] = {'legend_x0': [a.get_legend().get_window_extent().x0 for a in\n"
            "                               (ax[0], ax[2])],\n"
            "                 'axes_x1': [box(ax[0]).x1, box(ax[2]).x1],\n"
            "                 'heights': [box(a).height for a in ax],\n"
            "                 'ylabel': ax[0].get_ylabel(),\n"
            "                 'texts': [t.get_text() for t in ax[0].get_legend().get_texts()],\n"
            "                 'red': sorted(l.get_ydata()[0] for l in ax[0].get_lines()\n"
            "                               if len(l.get_xdata()) == 2 and\n"
            "                               l.get_color() == 'tab:red')}\n"
            "print(json.dumps(out))\n")
        seg, vits = got["seg"], got["vits"]
        for legend_x0, axes_x1 in zip(seg["legend_x0"], seg["axes_x1"]):
            self.assertGreaterEqual(legend_x0, axes_x1)  # right of the data
        self.assertLess(seg["heights"][1], seg["heights"][0] / 2)
        self.assertLess(seg["heights"][2], seg["heights"][0] / 2)
        self.assertEqual(seg["ylabel"], "x (ratio)")
        self.assertIn("neutral (1)", seg["texts"])
        self.assertIn("segment", seg["texts"])
        self.assertEqual(seg["red"], [1.1, 3.05])  # each segment at its mean
        self.assertEqual(vits["ylabel"], "x (log2 ratio)")
        self.assertIn("neutral (0)", vits["texts"])
        self.assertIn("VitS", vits["texts"])
        self.assertNotIn("segment", vits["texts"])

    def test_chromosome_alone_and_the_table_found_beside_the_path(self):
        data = self.write("d.txt", DATA_GENOMIC)
        path = self.write("outd.txt.path", path_file([1, 1, 0, 2, 3], 1))
        self.write("outd.txt.seg", SEG_D)
        for chrom in ("2", "chr2"):
            r = self.run_plot(data, path, "--chrom", chrom, "--log2")
            self.assert_ran(r)
            self.assertEqual(r.stdout, "d_chr2.png\n")
            self.assert_png(os.path.join(self.dir, "d_chr2.png"), TWO_PANELS)
        all_seg = self.write("all.seg", SEG_ALL)
        r = self.run_plot(data, path, "--seg", all_seg)
        self.assert_ran(r)
        self.assertEqual(r.stdout, "d.png\n")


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
            ("missing segment table", [good_data, good_path, "--seg", "nope.seg"],
             "cannot read segment file 'nope.seg'"),
            ("not a segment table", [good_data, good_path, "--seg", self.write("p.seg", "a b\n")],
             "'p.seg' is not a segment table"),
            ("segment row cut short",
             [good_data, good_path, "--seg", self.write("q.seg", SEG_D + "d\tchr1\t5\n")],
             "segment table 'q.seg', line 4: 3 fields, a row has 6"),
            ("segment mean not a number",
             [good_data, good_path, "--seg", self.write("r.seg", SEG_D.replace("1.1000", "x"))],
             "segment table 'r.seg', line 2 holds a field that is not a number"),
            ("a chromosome the data does not have", [good_data, good_path, "--chrom", "chr7"],
             "data file 'd.txt' has no row on chromosome 'chr7'"),
            ("one chromosome of labels without any",
             [self.write("rows.txt", DATA_ROWS), good_path, "--chrom", "1"],
             "--chrom needs labels CHROM:POS or CHROM:START-END"),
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
