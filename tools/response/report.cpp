/*
 * Writes a gnuplot script that lays a run's CSV files out as one page of panels, then runs gnuplot
 * on it in the output folder. script() works out the grid and writes the page from top to bottom:
 * magnitudes, the optional ear spectra, then ITD, ILD and IACC. The panel functions append to one
 * stream, and gnuplot settings last until they are changed, so each panel depends on what the ones
 * before it set or undid. draw_report writes the script, starts gnuplot as a child process and
 * turns its exit status into a report_status.
 */
#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace response {

namespace {

// A gnuplot string expression for s: single-quoted pieces (nothing inside
// them is substituted or escaped; '' stands for '), joined by a
// double-quoted line feed where s has one.
std::string quote(const std::string &s) {
    // A name such as it's becomes 'it''s', and a line feed between a and b gives 'a'."\n".'b',
    // which gnuplot joins with its dot operator.
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "''";
        else if (c == '\n') q += "'.\"\\n\".'";
        else if (c == '\r') q += ' ';
        else q += c;
    }
    return q + "'";
}

// Looks through PATH as execlp does, so a missing gnuplot is noticed before a process is started.
bool find_in_path(const std::string &program) {
    const char *path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream ss(path);
    std::string d;
    while (std::getline(ss, d, ':')) {
        // An empty PATH entry stands for the current directory.
        if (d.empty()) d = ".";
        const std::string p = d + "/" + program;
        if (access(p.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Picked by the source's index modulo 8, so a ninth source takes the first colour again.
const char *const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf"};

// Six significant digits, short enough to read in the script: a third becomes 0.333333.
std::string num(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

// What every panel of the page needs: the sources' count and columns, the
// rows' place, the reference's name and drawn offset.
struct page {
    // top and row_h are fractions of the page's height, measured from its bottom edge as gnuplot's
    // screen coordinates are. shift is the offset already written as text, ready to go into a
    // using expression.
    int n, cols;
    double top, row_h;
    std::string ref, shift;
    bool moved;
    std::string moved_by;  // "moved +1.2 dB", or empty
};

// The magnitude panels: each source's ears, with the reference's dashed.
void magnitude_panels(std::ostringstream &g, const report_input &in, const page &p) {
    const int n = p.n;
    const int cols = p.cols;
    const double top = p.top;
    const double row_h = p.row_h;
    const std::string &ref = p.ref;
    const std::string &shift = p.shift;
    const bool moved = p.moved;
    const std::string &moved_by = p.moved_by;
    // Magnitude panels.
    g << "set logscale x\n";
    // The axis ends at half the sampling rate, the highest frequency a response holds: 24000 for
    // 48 kHz.
    g << "set xrange [20:" << num(in.fs / 2) << "]\n";
    g << "set xtics ('20' 20, '50' 50, '100' 100, '200' 200, '500' 500, '1k' 1000, '2k' 2000, '5k' 5000, "
         "'10k' 10000, '20k' 20000)\n";
    g << "set xlabel 'Frequency (Hz)'\nset ylabel 'Magnitude (dB re input)'\n";
    for (int i = 0; i < n; ++i) {
        const auto &s = in.sources[static_cast<size_t>(i)];
        // Panels fill the rows from the left. gnuplot places a panel by its lower left corner,
        // hence r + 1: with four columns the fifth source has r = 1 and c = 0, and its corner is
        // at x = 0, y = top - 2 * row_h.
        const int r = i / cols, c = i % cols;
        g << "set origin " << num(static_cast<double>(c) / cols) << "," << num(top - (r + 1) * row_h) << "\n";
        g << "set size " << num(1.0 / cols) << "," << num(row_h) << "\n";
        // Each panel spans 60 dB below its own top, so a top of 5 gives -55 to 5. The tops may
        // differ from panel to panel, but a slope looks the same in all of them.
        g << "set yrange [" << num(s.y_top_db - 60.0) << ":" << num(s.y_top_db) << "]\n";
        g << "set title " << quote(s.title) << " font ',11'\n";
        // One key for all panels: the styles are the same everywhere.
        if (i == 0) g << "set key bottom right font ',10' opaque box\n";
        else g << "unset key\n";
        // The name is relative because gnuplot runs inside the output folder. The file holds the
        // frequency, the left and right ear, and for a source with a reference its left and right
        // ear in columns 4 and 5.
        const std::string f = quote("magnitude_" + s.name + ".csv");
        g << "plot " << f << " using 1:2 with lines lw 2 lc rgb '#1f77b4' title 'left ear', \\\n"
          << "     " << f << " using 1:3 with lines lw 2 lc rgb '#d62728' title 'right ear'";
        if (s.has_reference) {
            // The key gives the offset in full for the left ear only and refers back to it for the
            // right, to keep the entries short. The offset is added while drawing; a negative one
            // gives a text such as ($4+-1.2), which gnuplot accepts.
            const std::string left_note = moved ? std::string(" (") + moved_by + ")" : "";
            g << ", \\\n     " << f << " using 1:($4+" << shift
              << ") with lines lw 1.5 dt 2 lc rgb '#1f77b4' title " << quote(ref + " left ear" + left_note) << ", \\\n"
              << "     " << f << " using 1:($5+" << shift << ") with lines lw 1.5 dt 2 lc rgb '#d62728' title "
              << quote(ref + " right ear" + (moved ? " (same offset)" : ""));
        }
        g << "\n";
        // The note is drawn once, with the first panel.
        if (i == 0 && moved) g << "unset label 1\n";
    }
}

// Row above the bottom one: the ear spectra of the front and the rear
// source against the reference's, and the front/back contrast.
void spectra_row(std::ostringstream &g, const report_input &in, const page &p) {
    const double row_h = p.row_h;
    const std::string &ref = p.ref;
    // Undoes the fixed 60 dB range left by the last magnitude panel, and the boxed key inside the
    // plot is replaced below.
    g << "set autoscale y\nset logscale x\nset xrange [280:11500]\n";
    g << "set xtics ('315' 315, '500' 500, '1k' 1000, '2k' 2000, '3.15k' 3150, '5k' 5000, '10k' 10000)\n";
    g << "set xlabel 'Third-octave band centre (Hz)'\nset ylabel 'Level (dB)'\n";
    g << "set key below horizontal font ',10' noopaque nobox\n";
    // Column of a source's first field in ear_spectra.csv: four per
    // source with a reference, in the sources' order.
    auto first_col = [&](const std::string &name) {
        // Column 1 is the frequency. A source without a reference has no columns in this file, so
        // it must not advance the count: the second source that has one starts at 6. The result 0
        // means that the source has no columns to draw.
        int c = 2;
        for (const auto &s : in.sources) {
            if (!s.has_reference) continue;
            if (s.name == name) return c;
            c += 4;
        }
        return 0;
    };
    const std::string f = quote("ear_spectra.csv");
    int panel = 0;
    for (const std::string *name : {&in.spectra_front, &in.spectra_rear}) {
        const int c = name->empty() ? 0 : first_col(*name);
        // The two spectra panels take 0.36 of the width each and the contrast the remaining 0.28.
        // The row starts at row_h, directly above the bottom row.
        g << "set origin " << num(0.36 * panel) << "," << num(row_h) << "\nset size 0.36," << num(row_h) << "\n";
        ++panel;
        // Plotting NaN leaves an empty panel that still shows its title, so the row keeps its
        // layout when one source is absent or has no reference.
        if (!c) {
            g << "set title 'no source'\nplot NaN notitle\n";
            continue;
        }
        g << "set title " << quote(*name + ": ear levels in third octaves, after one level offset, against " + ref) << "\n";
        // The four columns from c on are the near and far ear, then the reference's near and far
        // ear. Solid lines are measured and dashed ones the reference, and the colour tells the
        // ear.
        g << "plot " << f << " using 1:" << c << " with linespoints lw 2 pt 7 lc rgb '#1f77b4' title 'near ear', \\\n"
          << "     " << f << " using 1:" << c + 1 << " with linespoints lw 2 pt 7 lc rgb '#d62728' title 'far ear', \\\n"
          << "     " << f << " using 1:" << c + 2 << " with linespoints lw 1.5 dt 2 pt 6 lc rgb '#1f77b4' title "
          << quote(ref + " near") << ", \\\n"
          << "     " << f << " using 1:" << c + 3 << " with linespoints lw 1.5 dt 2 pt 6 lc rgb '#d62728' title "
          << quote(ref + " far") << "\n";
    }
    g << "set origin 0.72," << num(row_h) << "\nset size 0.28," << num(row_h) << "\n";
    // NaN is the sign that there was no front and rear pair to compare, in which case contrast.csv
    // is not read.
    if (std::isnan(in.contrast_kept_percent)) {
        g << "set title 'front/back contrast: needs a front and a rear source'\nplot NaN notitle\n";
    } else {
        char kept[32];
        std::snprintf(kept, sizeof kept, "%.0f", in.contrast_kept_percent);
        // The contrast has a narrower range than the spectra beside it, so both the range and the
        // tick labels are set again.
        g << "set xrange [2800:11500]\nset xtics ('3.15k' 3150, '4k' 4000, '5k' 5000, '6.3k' 6300, '8k' 8000, '10k' 10000)\n";
        g << "set title " << quote("near ear, rear minus front, mean removed: " + std::string(kept) + " % kept") << "\n";
        g << "plot 'contrast.csv' using 1:2 with linespoints lw 2 pt 7 lc rgb '#1f77b4' title 'measured', \\\n"
          << "     'contrast.csv' using 1:3 with linespoints lw 1.5 dt 2 pt 6 lc rgb '#1f77b4' title " << quote(ref) << "\n";
    }
    g << "unset logscale x\n";
}

// The bottom row's left panel: the three ITD estimates per source (and
// the reference's).
void itd_panel(std::ostringstream &g, const report_input &in, const page &p, double y0) {
    // Undoes the logarithmic axis and fixed level range of whichever row came before, since the
    // spectra row is optional.
    g << "unset logscale x\nset autoscale y\n";
    g << "set origin 0," << num(y0) << "\nset size 0.36," << num(p.row_h) << "\n";
    g << "set title "
      << quote(in.has_reference ? "ITD (> 0: near ear leads); filled: measured, open: " + p.ref
                                : std::string("ITD (> 0: near ear leads)"))
      << "\n";
    g << "set key below horizontal font ',10' noopaque nobox\n";
    // The sources sit at x = 0 to n - 1, one per line of summary.csv, with a margin on both sides:
    // five sources give -0.6 to 4.6. The empty tick list drops the frequency labels of the row
    // above, and xtic(1) then labels each place from the file's first column.
    g << "set xrange [-0.6:" << num(p.n - 0.4) << "]\nset xtics ()\nunset xlabel\nset ylabel 'ITD (µs)'\n";
    g << "set xzeroaxis lt -1\n";
    // $0 is gnuplot's line number within the data. The shifts of -0.2 and +0.2 keep the three
    // estimates of one source side by side. Columns are found by their header names, so these must
    // match the names in summary.csv.
    g << "plot 'summary.csv' using ($0-0.2):(column('itd_xcorr_us')):xtic(1) with points pt 7 ps 1.6 lc rgb '#1f77b4' title 'cross-correlation below 1.5 kHz', \\\n"
         "     'summary.csv' using 0:(column('itd_group_us')) with points pt 5 ps 1.6 lc rgb '#d62728' title 'group delay 300-1500 Hz', \\\n"
         "     'summary.csv' using ($0+0.2):(column('itd_phase_us')) with points pt 9 ps 1.8 lc rgb '#2ca02c' title 'phase delay 150-600 Hz'";
    // The reference's points lie at the same places as the measured ones, as larger open markers
    // that stay visible around the filled ones. Only the first series has a key entry, which
    // stands for all three.
    if (in.has_reference)
        g << ", \\\n     'summary.csv' using ($0-0.2):(column('ref_itd_xcorr_us')) with points pt 6 ps 2 lw 2 lc rgb '#1f77b4' title "
          << quote(p.ref)
          << ", \\\n     'summary.csv' using 0:(column('ref_itd_group_us')) with points pt 4 ps 2 lw 2 lc rgb '#d62728' notitle"
          << ", \\\n     'summary.csv' using ($0+0.2):(column('ref_itd_phase_us')) with points pt 8 ps 2 lw 2 lc rgb '#2ca02c' notitle";
    g << "\n";
}

// The bottom row's middle panel: the octave-band ILD of the left-side
// sources (and the reference's).
void ild_panel(std::ostringstream &g, const report_input &in, const page &p, double y0) {
    g << "set origin 0.36," << num(y0) << "\nset size 0.40," << num(p.row_h) << "\n";
    g << "set title 'ILD in octave bands (> 0: near ear louder); left-side sources, the right side mirrors them'\n";
    g << "set logscale x\nset xrange [200:10000]\n";
    g << "set xtics ('250' 250, '500' 500, '1k' 1000, '2k' 2000, '4k' 4000, '8k' 8000)\n";
    g << "set xlabel 'Octave band centre (Hz)'\nset ylabel 'ILD (dB)'\n";
    g << "set key inside top left vertical Left reverse width 1 font ',10' opaque box\n";
    g << "plot ";
    // Sources at the same angle (a side and a back pair both at 110 degrees)
    // have the same ILD: each source has its own marker and its points sit
    // a little apart in frequency, so that none hides under another.
    static constexpr int kFilled[] = {7, 5, 9, 13, 11, 15}, kOpen[] = {6, 4, 8, 12, 10, 14};
    // Counted before the loop because the spread of the points is centred on the number of sources
    // drawn.
    const int in_panel = static_cast<int>(
        std::count_if(in.sources.begin(), in.sources.end(), [](const auto &s) { return s.in_ild_panel; }));
    // col follows the file and k follows the panel, so the two must be advanced separately.
    int col = 2, k = 0;
    bool first = true;
    for (int i = 0; i < p.n; ++i) {
        const auto &s = in.sources[static_cast<size_t>(i)];
        const char *colour = kColours[i % 8];
        // Columns are counted for every source, including those the panel leaves out, because
        // ild_octave.csv holds them all. Skipping a source before this point would shift the
        // columns of the later ones. A first source with a reference takes 2 and 3, and the next
        // one starts at 4.
        const int own = col++;
        const int refcol = s.has_reference ? col++ : 0;
        if (!s.in_ild_panel) continue;
        // Factors of 1.04 placed evenly around the band centre. With three sources the exponents
        // are -1, 0 and 1, giving 0.961538, 1 and 1.04; a single source stays exactly on the
        // centre.
        const std::string x = "($1*" + num(std::pow(1.04, k - (in_panel - 1) / 2.0)) + ")";
        // A source's filled and open markers have the same shape, which ties the reference to its
        // measurement. The shapes repeat after six sources.
        const int filled = kFilled[k % 6], open = kOpen[k % 6];
        ++k;
        if (!first) g << ", \\\n     ";
        first = false;
        g << "'ild_octave.csv' using " << x << ":" << own << " with linespoints lw 2 pt " << filled << " lc rgb '"
          << colour << "' title " << quote(s.name);
        if (refcol)
            g << ", \\\n     'ild_octave.csv' using " << x << ":" << refcol << " with linespoints lw 1.5 dt 2 pt "
              << open << " lc rgb '" << colour << "' title " << quote(s.name + " " + p.ref);
    }
    // The plot command has already been written, so with no left-side source it still needs
    // something to plot.
    if (first) g << "NaN notitle";
    g << "\n";
}

// The bottom row's right panel: the IACC per source (and the reference's).
void iacc_panel(std::ostringstream &g, const report_input &in, const page &p, double y0) {
    // The ILD panel before this one left the x axis logarithmic, which cannot show a place at 0 or
    // below.
    g << "unset logscale x\nset key below horizontal font ',10' noopaque nobox\n";
    g << "set origin 0.76," << num(y0) << "\nset size 0.24," << num(p.row_h) << "\n";
    g << "set title 'IACC below 1.5 kHz (±1 ms)'\n";
    g << "set xrange [-0.6:" << num(p.n - 0.4) << "]\nset xtics ()\nset yrange [0:1.05]\n";
    g << "unset xlabel\nset ylabel 'IACC'\n";
    // Boxes 0.35 wide at -0.18 and +0.18 stand side by side: the measured one ends at -0.005 and
    // the reference's begins at 0.005.
    g << "set style fill solid 0.7\nset boxwidth 0.35\n";
    g << "plot 'summary.csv' using ($0-0.18):(column('iacc')):xtic(1) with boxes lc rgb '#1f77b4' title 'measured'";
    if (in.has_reference)
        g << ", \\\n     'summary.csv' using ($0+0.18):(column('ref_iacc')) with boxes lc rgb '#aaaaaa' title " << quote(p.ref);
    g << "\n";
}

// The bottom row: ITD, ILD, IACC.
void bottom_row(std::ostringstream &g, const report_input &in, const page &p) {
    const double y0 = 0.0;
    // Keep this order: the ILD panel takes over the automatic y range that the ITD panel sets, and
    // the IACC panel, being the last, can fix its own without undoing it.
    itd_panel(g, in, p, y0);
    ild_panel(g, in, p, y0);
    iacc_panel(g, in, p, y0);
}

std::string script(const report_input &in) {
    const int n = static_cast<int>(in.sources.size());
    // At least three columns and at most four, so one or two sources do not get panels stretched
    // over the whole page.
    const int cols = n < 4 ? std::max(n, 3) : 4;
    // Rounds up: five sources in four columns give (5 + 3) / 4 = 2 rows.
    const int mag_rows = (n + cols - 1) / cols;
    const bool spectra = !in.spectra_front.empty() || !in.spectra_rear.empty();
    const int rows = mag_rows + 1 + (spectra ? 1 : 0);
    // A moved reference gets a note under the title, saying why.
    const bool moved = in.reference_shift_db != 0.0 &&
                       std::any_of(in.sources.begin(), in.sources.end(), [](const auto &s) { return s.has_reference; });
    const int width = 1800, row_px = 420, title_px = moved ? 84 : 60;
    // Rows have a fixed pixel height, so the page grows with the sources. Five sources with
    // spectra and a moved reference make 4 rows: 4 * 420 + 84 = 1764 pixels, top = 0.952381 and
    // row_h = 0.238095, which is 420 pixels again.
    const int height = rows * row_px + title_px;
    const double top = 1.0 - static_cast<double>(title_px) / height;
    const double row_h = top / rows;
    std::ostringstream g;
    g << "# Draws report.png from the CSV files in this folder: gnuplot report.gp\n";
    g << "set encoding utf8\n";
    // noenhanced makes gnuplot print underscores and similar characters in source and file names
    // as they are, where it would otherwise read them as markup.
    g << "set terminal pngcairo size " << width << "," << height << " font 'Sans,12' noenhanced\n";
    g << "set output 'report.png'\n";
    g << "set datafile separator ','\n";
    // The first line of each file is taken as headers: it is not plotted, and column('name') can
    // refer to it.
    g << "set datafile columnheaders\n";
    g << "set grid\n";
    g << "set key top right font ',10'\n";
    g << "set multiplot title " << quote(in.title) << " font ',15'\n";
    const std::string ref = in.reference_name;
    std::string shift = num(in.reference_shift_db);
    // A measured head's level is arbitrary: it is drawn moved by one offset
    // for all sources, the one that brings its near ear to the measured near
    // ear's mean level from 200 Hz to 10 kHz. The note under the title says
    // so; the key, which has to fit a panel, gives the offset.
    char moved_by[32] = "";
    if (moved) {
        std::snprintf(moved_by, sizeof moved_by, "moved %+.1f dB", in.reference_shift_db);
        // Placed 62 pixels below the page's upper edge, inside the 84 pixels kept for the title
        // when there is a note. It is set before the first plot, which draws it.
        g << "set label 1 " << quote("Ear magnitudes: " + ref + " (dashed) " + moved_by +
                                     ": its level is arbitrary, set to the mean of the measured near ear, "
                                     "200 Hz-10 kHz")
          << " at screen 0.5," << num(1.0 - 62.0 / height) << " center font ',11'\n";
    }
    // The values must stay in the order in which page declares its fields.
    const page p{n, cols, top, row_h, ref, shift, moved, moved_by};
    magnitude_panels(g, in, p);
    if (spectra) spectra_row(g, in, p);
    bottom_row(g, in, p);
    g << "unset multiplot\n";
    return g.str();
}

}  // namespace

// why is filled only when the result is failed. The script stays in the folder whatever the
// outcome, so the page can be drawn later by hand.
report_status draw_report(const report_input &in, std::string &why) {
    const std::string gp = in.dir + "/report.gp";
    {
        // The block closes the file, and so writes out its buffer, before gnuplot reads it.
        std::ofstream f(gp);
        f << script(in);
        if (!f) {
            why = "cannot write '" + gp + "'";
            return report_status::failed;
        }
    }
    if (!find_in_path("gnuplot")) return report_status::no_gnuplot;
    const std::string log = in.dir + "/report.log";
    // gnuplot is started directly and not through a shell, so a folder name with spaces needs no
    // quoting.
    const pid_t pid = fork();
    if (pid < 0) {
        why = std::string("cannot start gnuplot: ") + std::strerror(errno);
        return report_status::failed;
    }
    if (pid == 0) {
        // Opened before the change of folder, because the path may be relative to the directory
        // the program was started in. If it cannot be opened, gnuplot writes to the inherited
        // streams instead.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, STDERR_FILENO);
            dup2(fd, STDOUT_FILENO);
            close(fd);
        }
        // The script names its data files and report.png without a folder, so gnuplot has to run
        // in the output folder.
        if (chdir(in.dir.c_str()) != 0) _exit(126);
        execlp("gnuplot", "gnuplot", "report.gp", static_cast<char *>(nullptr));
        // Reached only when execlp failed. _exit leaves the parent's copied output buffers alone,
        // which exit would write a second time. The parent reads 127 as gnuplot not being there.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait; without the retry status would be read before the child has
    // ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // The log is of use only after a failure.
        std::remove(log.c_str());
        return report_status::drawn;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return report_status::no_gnuplot;
    // The last line of the log with any text serves as the reason, and the message also names the
    // log for the rest. An empty log leaves only the wait status to report.
    std::ifstream f(log);
    std::string line, last;
    while (std::getline(f, line))
        if (!line.empty()) last = line;
    why = last.empty() ? "it stopped with status " + std::to_string(status) : last + " (see " + log + ")";
    return report_status::failed;
}

}  // namespace response
