// The procedure that names its projection, in a real GIMP session: the
// sphere, a rolled cone and an inclined cylinder byte for byte as the core
// maps them, and the calls it refuses.
#include <cmath>
#include <string>

#include "lentavo/transform.hpp"
#include "probe_support.hpp"
#include "scene.hpp"

namespace {

using probe::call_project;

probe::Fixture photo(double incl, double roll) {
  lentavo::scene::Camera cam;
  cam.width = 240;
  cam.height = 160;
  cam.inclination = incl;
  cam.roll = roll;
  cam.supersample = 2;
  probe::Fixture fx;
  fx.image = gimp_image_new(cam.width, cam.height, GIMP_RGB);
  fx.layer = gimp_layer_new(fx.image, "photo", cam.width, cam.height, GIMP_RGB_IMAGE, 100.0, GIMP_NORMAL_MODE);
  gimp_image_insert_layer(fx.image, fx.layer, 0, 0);
  probe::write_pixels(fx.layer, lentavo::scene::render_image(cam));
  return fx;
}

TEST(ProjectProcedure, SphereAndRolledProjectionsAsTheCoreMapsThem) {
  struct Case {
    const char* name;
    lentavo::Transform t;
    double incl, roll;
  } cases[] = {{"sphere", lentavo::Transform::sphere, 25.0, 2.0},
               {"sphere", lentavo::Transform::sphere, 75.0, 0.0},
               {"cone", lentavo::Transform::cone, 15.0, -1.5},
               {"perspective", lentavo::Transform::perspective, -10.0, 0.8},
               {"cylinder", lentavo::Transform::cylinder, 0.0, 3.0},
               {"cylinder", lentavo::Transform::cylinder, 20.0, 0.0},
               {"cylinder", lentavo::Transform::cylinder, -15.0, -2.0},
               {"sphere", lentavo::Transform::sphere, 90.0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " " << c.incl << " " << c.roll);
    const probe::Fixture fx = photo(c.incl, c.roll);
    const probe::LayerState before = probe::layer_state(fx.layer);
    lentavo::TransformVals v = lentavo::kDefaultVals;
    v.inclination = static_cast<float>(c.incl);
    v.perspective = c.t == lentavo::Transform::perspective;
    const std::optional<lentavo::TransformPlan> plan =
        lentavo::plan_transform(c.t, v, lentavo::Box{0, 0, 240, 160}, nullptr, lentavo::Rendering::precise, c.roll);
    ASSERT_TRUE(plan);
    // The inclination is folded into the cylinder, not dropped.
    if (c.t == lentavo::Transform::cylinder) EXPECT_EQ(std::get<lentavo::CylinderPlan>(plan->projection).a != 0.0, c.incl != 0.0);
    lentavo::Image expected = before.pixels;
    lentavo::carry_out(expected, *plan, 2);
    const probe::CallResult r = call_project(fx, c.name, 65.0, c.incl, c.roll);
    ASSERT_EQ(r.status, GIMP_PDB_SUCCESS) << r.message;
    const probe::LayerState after = probe::layer_state(fx.layer);
    EXPECT_TRUE(probe::same_as_core(before, after, expected));
    EXPECT_EQ(after.offx, plan->offx);
    EXPECT_EQ(after.offy, plan->offy);
    gimp_image_delete(fx.image);
  }
}

TEST(ProjectProcedure, RefusedCallsLeaveTheLayer) {
  const probe::Fixture fx = photo(0.0, 0.0);
  const probe::LayerState before = probe::layer_state(fx.layer);
  probe::CallResult r = call_project(fx, "globe", 65.0, 0.0, 0.0);
  EXPECT_EQ(r.status, GIMP_PDB_CALLING_ERROR);
  EXPECT_NE(r.message.find("\"sphere\""), std::string::npos) << r.message;
  // The host refuses a NaN argument itself, as a calling error.
  EXPECT_EQ(call_project(fx, "sphere", 65.0, 0.0, NAN).status, GIMP_PDB_CALLING_ERROR);
  r = call_project(fx, "sphere", 65.0, 95.0, 0.0);
  EXPECT_EQ(r.status, GIMP_PDB_EXECUTION_ERROR);
  EXPECT_NE(r.message.find("inclination"), std::string::npos) << r.message;
  EXPECT_EQ(call_project(fx, "sphere", 65.0, 0.0, 0.0, 6).status, GIMP_PDB_CALLING_ERROR);
  // A cylinder has no place for the zenith, nor the cone for a camera
  // pointed straight up.
  r = call_project(fx, "cylinder", 65.0, 75.0, 0.0);
  EXPECT_EQ(r.status, GIMP_PDB_EXECUTION_ERROR);
  EXPECT_EQ(r.message, "At an inclination of 75 degrees the photo takes in the zenith, which lies endlessly far up the "
                       "cylinder: map it onto the sphere.");
  r = call_project(fx, "cone", 65.0, 90.0, 0.0);
  EXPECT_EQ(r.status, GIMP_PDB_EXECUTION_ERROR);
  EXPECT_NE(r.message.find("less than 90"), std::string::npos) << r.message;
  EXPECT_TRUE(probe::same_layer(before, probe::layer_state(fx.layer)));
  gimp_image_delete(fx.image);
}

}  // namespace
