// Writes the bundle's Turtle (manifest.ttl and orbisphonic.ttl) from the
// plugin table: orbisphonic-lv2-ttl BUNDLE_DIR BINARY_NAME
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "common/file_output.h"
#include "common/rates.h"
#include "plugin_desc.h"

using namespace ulo_lv2;

namespace {

std::string uri(const plugin_desc &p) { return p.uri(); }

std::string num(float v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", static_cast<double>(v));
    return b;
}

const char *kPrefixes = R"(@prefix doap:  <http://usefulinc.com/ns/doap#> .
@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .
@prefix log:   <http://lv2plug.in/ns/ext/log#> .
@prefix pg:    <http://lv2plug.in/ns/ext/port-groups#> .
@prefix pprop: <http://lv2plug.in/ns/ext/port-props#> .
@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .
@prefix units: <http://lv2plug.in/ns/extensions/units#> .
@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .
@prefix work:  <http://lv2plug.in/ns/ext/worker#> .
)";

// The plugin's two port groups: its input layout (a standard group where
// one has these channels in this order, else the elements listed) and the
// stereo output.
void write_groups(std::ostream &o, const plugin_desc &p, const std::string &in_group, const std::string &out_group) {
    o << "\n" << in_group << "\n    a pg:InputGroup" << (p.group ? std::string(", pg:") + p.group : "") << " ;\n"
      << "    lv2:symbol \"in\" ;\n    rdfs:label \"" << p.label << " input\"";
    if (!p.group) {
        // No standard group has these channels: the elements are listed here.
        int k = 0;
        o << " ;\n    pg:element";
        for (const channel_port *c : p.inputs) {
            o << (k ? " , " : " ") << "[\n        lv2:index " << k << " ;\n        lv2:designation pg:"
              << c->designation << "\n    ]";
            ++k;
        }
    }
    o << " .\n\n" << out_group << "\n    a pg:OutputGroup, pg:StereoGroup ;\n    lv2:symbol \"out\" ;\n"
      << "    rdfs:label \"Stereo output\" ;\n    pg:source " << in_group << " .\n\n";
}

// The plugin's own statements, up to its list of ports.
void write_plugin_head(std::ostream &o, const plugin_desc &p, const std::string &in_group,
                       const std::string &out_group) {
    o << "<" << uri(p) << ">\n    a lv2:Plugin, lv2:SpatialPlugin ;\n"
      << "    doap:name \"Orbisphonic virtual surround (" << p.label << ")\" ;\n"
      << "    rdfs:comment \"Turns " << p.label
      << " input into two-channel virtual surround for headphones"
      << (p.mask == ulo_front::kMaskStereo ? " or a pair of loudspeakers" : "")
      << ". Runs at any rate from " << ulo_front::kHostRates.lowest << " to " << ulo_front::kHostRates.highest
      << " Hz: at 44100 and 48000 Hz directly, at others resampled to "
         "48000 Hz and back, with the latency on its latency port.\" ;\n"
      << "    lv2:minorVersion 0 ;\n    lv2:microVersion 0 ;\n"
      << "    lv2:optionalFeature lv2:hardRTCapable, log:log, urid:map, work:schedule ;\n"
      << "    lv2:extensionData work:interface ;\n"
      << "    pg:mainInput " << in_group << " ;\n    pg:mainOutput " << out_group << " ;\n"
      << "    lv2:port";
}

// Opens the port at `index` in the plugin's list of ports.
void open_port(std::ostream &o, int index) { o << (index ? " , [\n" : " [\n"); }

// One audio port, input or output, in its group.
void write_audio_port(std::ostream &o, int index, bool input, const char *symbol, const char *name,
                      const std::string &group, const char *designation) {
    open_port(o, index);
    o << "        a " << (input ? "lv2:InputPort" : "lv2:OutputPort") << ", lv2:AudioPort ;\n"
      << "        lv2:index " << index << " ;\n"
      << "        lv2:symbol \"" << symbol << "\" ;\n        lv2:name \"" << name << "\" ;\n"
      << "        pg:group " << group << " ;\n        lv2:designation pg:" << designation << "\n    ]";
}

// One control port: its range, its kind, its designation and its named values.
void write_control_port(std::ostream &o, int index, const control_port &c) {
    open_port(o, index);
    o << "        a lv2:InputPort, lv2:ControlPort ;\n        lv2:index " << index << " ;\n"
      << "        lv2:symbol \"" << c.symbol << "\" ;\n        lv2:name \"" << c.name << "\" ;\n"
      << "        rdfs:comment \"" << c.comment << "\" ;\n"
      << "        lv2:default " << num(c.def) << " ;\n        lv2:minimum " << num(c.min) << " ;\n"
      << "        lv2:maximum " << num(c.max);
    switch (c.kind) {
        case control_kind::choice: o << " ;\n        lv2:portProperty lv2:integer, lv2:enumeration"; break;
        case control_kind::decibel: o << " ;\n        units:unit units:db"; break;
    }
    if (c.designation) o << " ;\n        lv2:designation lv2:" << c.designation;
    for (size_t k = 0; k < c.points.size(); ++k)
        o << (k ? " , [\n" : " ;\n        lv2:scalePoint [\n") << "            rdfs:label \""
          << c.points[k].label << "\" ;\n            rdf:value " << num(c.points[k].value) << "\n        ]";
    o << "\n    ]";
}

// The last port: the latency of the limiter's look-ahead and of the resampling.
void write_latency_port(std::ostream &o, int index) {
    open_port(o, index);
    o << "        a lv2:OutputPort, lv2:ControlPort ;\n        lv2:index " << index << " ;\n"
      << "        lv2:symbol \"latency\" ;\n        lv2:name \"Latency\" ;\n"
      << "        rdfs:comment \"Frames by which the output lags the input: the true-peak limiter's look-ahead "
         "(71 frames at 44100 and 48000 Hz), and the resamplers' delay at other rates.\" ;\n"
      << "        lv2:designation lv2:latency ;\n"
      << "        lv2:portProperty lv2:reportsLatency, lv2:integer ;\n"
      << "        lv2:minimum 0 ;\n        lv2:maximum 65536 ;\n        units:unit units:frame\n    ]";
}

// One plugin: its groups, then the plugin with its ports in index order
// (the inputs, the two outputs, the controls it has, the latency).
void write_plugin(std::ostream &o, const plugin_desc &p) {
    const std::string in_group = "<" + uri(p) + "#in>", out_group = "<" + uri(p) + "#out>";
    write_groups(o, p, in_group, out_group);
    write_plugin_head(o, p, in_group, out_group);
    int index = 0;
    for (const channel_port *c : p.inputs)
        write_audio_port(o, index++, true, c->symbol, c->name, in_group, c->designation);
    write_audio_port(o, index++, false, "out_left", "Left", out_group, "left");
    write_audio_port(o, index++, false, "out_right", "Right", out_group, "right");
    for (const auto &c : kControls)
        if (has_control(p, c)) write_control_port(o, index++, c);
    write_latency_port(o, index);
    o << " .\n";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: orbisphonic-lv2-ttl BUNDLE_DIR BINARY_NAME\n";
        return 2;
    }
    const std::string dir = argv[1], binary = argv[2];
    std::ostringstream manifest, turtle;
    manifest << "@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
             << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
    for (const auto &p : plugins())
        manifest << "\n<" << uri(p) << ">\n    a lv2:Plugin ;\n    lv2:binary <" << binary << "> ;\n"
                 << "    rdfs:seeAlso <orbisphonic.ttl> .\n";
    turtle << kPrefixes << "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n";
    for (const auto &p : plugins()) write_plugin(turtle, p);
    for (const auto &[name, text] : {std::pair{"manifest.ttl", manifest.str()}, {"orbisphonic.ttl", turtle.str()}}) {
        if (const std::string why = ulo_front::write_whole_file(dir + "/" + name, text); !why.empty()) {
            std::cerr << "orbisphonic-lv2-ttl: cannot write " << dir << "/" << name << ": " << why << "\n";
            return 1;
        }
    }
    return 0;
}
