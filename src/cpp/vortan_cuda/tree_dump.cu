// The hierarchy as one Graphviz document: a table per 8-wide node and per leaf cluster, a grey point per
// empty slot. Everything is copied to the host with blocking copies and formatted there.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "bvh8.h"
#include "geometry.h"
#include "runtime_failure.h"
#include "tailor_coefficients.h"
#include "vortan_cuda/backend_counts.h"
#include "vortan_cuda/vortan_backend.h"

namespace {

struct Vec3d {
  double x, y, z;
};

// A number in fixed point with `digits` decimals, correctly rounded; "inf", "-inf" and "nan" for
// non-finite values (a NaN's sign is not shown). A nonzero value below 1 takes as many more decimals as it needs
// to show three significant digits, so that a scene of any scale shows its numbers (at 10^-30 every coordinate
// read -0.000).
std::string fixed(double value, int digits) {
  if (std::isnan(value)) return "nan";
  double const magnitude = std::fabs(value);
  if (magnitude > 0.0 && magnitude < 1.0) {
    digits = std::max(digits, 2 - static_cast<int>(std::floor(std::log10(magnitude))));
  }
  char text[400];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Stored values back in the caller's units. The scale is a power of two, so undoing it is exact in double;
// the origin is added only where it is not 0, which keeps the sign of a negative zero.
struct CallerUnits {
  Frame frame;

  double length_power(float value, int power) const {
    return std::ldexp(static_cast<double>(value), -power * std::ilogb(frame.scale));
  }
  Vec3d position(Vec3 const& p) const {
    return {coordinate(p.x, frame.origin.x), coordinate(p.y, frame.origin.y), coordinate(p.z, frame.origin.z)};
  }
  double coordinate(float value, float origin) const {
    double const scaled = length_power(value, 1);
    return origin == 0.0f ? scaled : scaled + static_cast<double>(origin);
  }
};

// Concatenation by appending (GCC 12 misreports `"literal" + std::string` chains under -Wrestrict).
template <typename... Parts>
std::string concat(Parts const&... parts) {
  std::string text;
  ((text += parts), ...);
  return text;
}

struct Document {
  std::string text;

  Document& operator<<(std::string const& s) {
    text += s;
    return *this;
  }
  Document& operator<<(char const* s) {
    text += s;
    return *this;
  }
  Document& operator<<(unsigned long long n) {
    text += std::to_string(n);
    return *this;
  }
  // "(x, y, z)" with `digits` decimals.
  Document& triple(double x, double y, double z, int digits) {
    text += concat("(", fixed(x, digits), ", ", fixed(y, digits), ", ", fixed(z, digits), ")");
    return *this;
  }
  Document& triple(Vec3d const& v, int digits) { return triple(v.x, v.y, v.z, digits); }
  // Three cells of a coefficient row.
  Document& cells(double a, double b, double c) {
    text += concat("<TD>", fixed(a, 4), "</TD><TD>", fixed(b, 4), "</TD><TD>", fixed(c, 4), "</TD></TR>\n");
    return *this;
  }
  // The three rows of a 3x3 block whose row r is (at(r, 0), at(r, 1), at(r, 2)), separated by "<TR>" lines.
  template <typename At>
  Document& rows3(At&& at) {
    for (unsigned r = 0; r < 3; ++r) {
      text += "        ";
      cells(at(r, 0), at(r, 1), at(r, 2));
      if (r < 2) text += "      <TR>\n";
    }
    return *this;
  }
};

template <typename T>
std::string primitive_text(std::vector<float> const& soa, std::uint64_t n, std::uint64_t i, CallerUnits const& units);

template <>
std::string primitive_text<Triangle>(std::vector<float> const& soa, std::uint64_t n, std::uint64_t i,
                                     CallerUnits const& units) {
  float const origin[3] = {units.frame.origin.x, units.frame.origin.y, units.frame.origin.z};
  auto const c = [&](unsigned k) { return fixed(units.coordinate(soa[k * n + i], origin[k % 3]), 2); };
  return concat("v0:(", c(0), ", ", c(1), ", ", c(2), ") | v1:(", c(3), ", ", c(4), ", ", c(5), ") | v2:(", c(6), ", ",
                c(7), ", ", c(8), ")");
}

// A scaled normal is an area.
template <>
std::string primitive_text<PointNormal>(std::vector<float> const& soa, std::uint64_t n, std::uint64_t i,
                                        CallerUnits const& units) {
  float const origin[3] = {units.frame.origin.x, units.frame.origin.y, units.frame.origin.z};
  auto const c = [&](unsigned k) {
    float const value = soa[k * n + i];
    return fixed(k < 3 ? units.coordinate(value, origin[k]) : units.length_power(value, 2), 2);
  };
  return concat("Pos:(", c(0), ", ", c(1), ", ", c(2), ") | Norm:(", c(3), ", ", c(4), ", ", c(5), ")");
}

// Blocking copy of `count` records into a zero-initialised host vector; a failure leaves the zeros.
template <typename R>
std::vector<R> copy_to_host(R const* device_records, std::uint64_t count) {
  std::vector<R> host(count);
  if (count > 0) VORTAN_CHECK(cudaMemcpy(host.data(), device_records, sizeof(R) * count, cudaMemcpyDeviceToHost));
  return host;
}

constexpr char const* kLeafTable =
    "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" BGCOLOR=\"#eaffea\">\n";
constexpr char const* kPrimitiveRowStart = "      <TR><TD>P";

}  // namespace

template <typename T>
std::string VortanBackend<T>::dump() const {
  if (scene.count == 0) return "digraph BVH8 {\n}\n";
  // The hierarchy is read on the engine's device once its build has passed, whatever device is current.
  DeviceScope scope(device);
  vortan_cuda::require(cudaEventSynchronize(scene.build_done_event.get()), vortan_cuda::kBuildWaitFailed);
  std::uint64_t const n = scene.count;
  constexpr unsigned kFloats = sizeof(T) / sizeof(float);
  CallerUnits const units{scene.frame};
  auto const corner = [&](Vec3_f16 const& c) { return units.position(Vec3::from_f16(c)); };
  Document doc;
  doc << "digraph BVH8 {\n"
      << "  node [fontname=\"Arial\", fontsize=10];\n"
      << "  rankdir=TB;\n\n";

  if (n <= 32) {
    AABB const box = copy_to_host(scene.node_aabbs.get(), 1)[0];
    std::vector<float> const soa = copy_to_host(scene.primitives_soa.get(), kFloats * n);
    doc << "  L0 [shape=none, label=<\n"
        << kLeafTable
        << "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#4CAF50\"><B><FONT COLOR=\"white\">LEAF 0 (Root "
           "Leaf)</FONT></B></TD></TR>\n"
        << "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>CoM: ";
    doc.triple(units.position(box.com), 4) << "</I></TD></TR>\n"
                                           << "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\">AABB Min: ";
    doc.triple(corner(box.min), 3) << "<BR/>AABB Max: ";
    doc.triple(corner(box.max), 3) << "</FONT></TD></TR>\n";
    for (std::uint64_t i = 0; i < n; ++i) {
      doc << kPrimitiveRowStart << static_cast<unsigned long long>(i)
          << "</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"9\">" << primitive_text<T>(soa, n, i, units)
          << "</FONT></TD></TR>\n";
    }
    doc << "    </TABLE>>];\n}\n";
    return doc.text;
  }

  std::uint64_t const leaves = vortan_cuda::leaf_count_of(n);
  unsigned const node_total = scene.node_count;
  std::vector<BVH8Node> const nodes = copy_to_host(scene.bvh8_nodes.get(), node_total);
  std::vector<AABB> const leaf_boxes = copy_to_host(scene.node_aabbs.get() + (leaves - 1), leaves);
  std::vector<float> const soa = copy_to_host(scene.primitives_soa.get(), kFloats * n);
  std::vector<LeafPointers> const pointers = copy_to_host(scene.leaf_pointers.get(), node_total);
  std::vector<TailorCoefficientsF16> const leaf_records = copy_to_host(scene.leaf_coefficients.get(), leaves);
  std::vector<TailorCoefficientsF16> const node_records = copy_to_host(scene.internal_coefficients.get(), node_total);

  // The zero- and first-order rows of a node or leaf table, in the caller's units.
  auto const low_orders = [&](TailorCoefficients const& e, char const* colour) {
    doc << "      <TR><TD BGCOLOR=\"" << colour << "\"><B>Zero Order</B></TD>";
    doc.cells(units.length_power(e.zero_order.x, 2), units.length_power(e.zero_order.y, 2),
              units.length_power(e.zero_order.z, 2))
        << "      <TR><TD ROWSPAN=\"3\" BGCOLOR=\"" << colour << "\"><B>1st Order</B></TD>\n";
    doc.rows3([&](unsigned r, unsigned col) { return units.length_power(e.first_order(r, col), 3); });
  };

  auto const leaf_table = [&](unsigned k) {
    AABB const& box = leaf_boxes[k];
    TailorCoefficients const f = TailorCoefficients::from_f16(leaf_records[k]);
    doc << "  L" << k << " [shape=none, label=<\n"
        << kLeafTable << "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#4CAF50\"><B><FONT COLOR=\"white\">LEAF " << k
        << "</FONT></B></TD></TR>\n"
        << "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>CoM: ";
    doc.triple(units.position(box.com), 4)
        << "</I></TD></TR>\n"
        << "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\" COLOR=\"#333333\">AABB Min: ";
    doc.triple(corner(box.min), 2) << " Max: ";
    doc.triple(corner(box.max), 2) << "</FONT></TD></TR>\n";
    low_orders(f, "#c8e6c9");
    doc << "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>Geometry (Max " << 32ull << " Packets)</I></TD></TR>\n";
    for (unsigned p = 0; p < 32 && 32ull * k + p < n; ++p) {
      doc << kPrimitiveRowStart << static_cast<unsigned long long>(p)
          << "</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"8\">"
          << primitive_text<T>(soa, n, 32ull * k + p, units) << "</FONT></TD></TR>\n";
    }
    doc << "    </TABLE>>];\n";
  };

  std::deque<unsigned> queue{0};
  unsigned long long empty_slots = 0;
  while (!queue.empty()) {
    unsigned const x = queue.front();
    queue.pop_front();
    // A node index beyond what was copied (a failed copy) is shown with zeros.
    BVH8Node const node = x < nodes.size() ? nodes[x] : BVH8Node{};
    TailorCoefficients const c =
        TailorCoefficients::from_f16(x < node_records.size() ? node_records[x] : TailorCoefficientsF16{});
    doc << "  N" << x << " [shape=none, label=<\n"
        << "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" BGCOLOR=\"#f0faff\">\n"
        << "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#2196F3\"><B><FONT COLOR=\"white\">NODE " << x
        << "</FONT></B></TD></TR>\n"
        << "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#bbdefb\"><I>CoM: ";
    doc.triple(units.position(node.com), 4) << "</I></TD></TR>\n"
                                            << "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\">AABB Min: ";
    doc.triple(corner(node.min), 3) << "<BR/>AABB Max: ";
    doc.triple(corner(node.max), 3) << "</FONT></TD></TR>\n";
    low_orders(c, "#bbdefb");
    doc << "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#bbdefb\"><B>2nd Order</B></TD></TR>\n";
    for (unsigned a = 0; a < 3; ++a) {
      doc << "      <TR><TD ROWSPAN=\"3\">Slice " << static_cast<unsigned long long>(a) << "</TD>\n";
      doc.rows3([&](unsigned b, unsigned i) { return units.length_power(c.second_order(a, b, i), 4); });
    }
    doc << "    </TABLE>>];\n";

    unsigned internal_seen = 0;
    for (unsigned s = 0; s < 8; ++s) {
      switch (node.getChildMeta(s)) {
        case ChildType::Internal: {
          unsigned const y = node.child_base + internal_seen++;
          queue.push_back(y);
          doc << "  N" << x << " -> N" << y << " [label=\"" << s << "\", weight=3];\n";
          break;
        }
        case ChildType::Leaf: {
          unsigned const k = x < pointers.size() ? pointers[x].leaf_index[s] : 0;
          if (k < leaves) leaf_table(k);
          doc << "  N" << x << " -> L" << k << " [label=\"" << s << "\", color=\"#4CAF50\", penwidth=2];\n";
          break;
        }
        default:
          doc << "  E" << empty_slots << " [label=\"\", shape=point, color=gray];\n"
              << "  N" << x << " -> E" << empty_slots << " [style=dotted, color=gray, arrowhead=none];\n";
          ++empty_slots;
          break;
      }
    }
  }
  doc << "}\n";
  return doc.text;
}

template std::string VortanBackend<Triangle>::dump() const;
template std::string VortanBackend<PointNormal>::dump() const;
