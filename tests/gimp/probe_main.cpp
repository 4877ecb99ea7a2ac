// A test-only plug-in: its procedure runs the GoogleTest cases linked into
// it inside the GIMP session, where they drive the real plug-in through the
// host's procedural database.
#include <gtest/gtest.h>
#include <libgimp/gimp.h>

#include <cstdio>
#include <string>

namespace {

void query() {
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run_mode"), const_cast<gchar*>("Run mode")},
      {GIMP_PDB_STRING, const_cast<gchar*>("report"), const_cast<gchar*>("Report file")},
      {GIMP_PDB_STRING, const_cast<gchar*>("filter"), const_cast<gchar*>("GoogleTest filter")},
  };
  gimp_install_procedure("lentavo_probe_run_tests", "Test only", "Test only", "test", "test",
                         "2026", nullptr, "", GIMP_PLUGIN, G_N_ELEMENTS(args), 0, args, nullptr);
}

void run(const gchar*, gint nparams, const GimpParam* param, gint* nreturn_vals,
         GimpParam** return_vals) {
  static GimpParam values[1];
  *nreturn_vals = 1;
  *return_vals = values;
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = GIMP_PDB_SUCCESS;
  if (nparams != 3) {
    values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
    return;
  }
  const std::string report = param[1].data.d_string;
  std::string filter = std::string("--gtest_filter=") + param[2].data.d_string;
  std::string color = "--gtest_color=no";
  int argc = 3;
  char arg0[] = "lentavo-probe";
  char* argv[] = {arg0, filter.data(), color.data(), nullptr};
  // The cases read and write the stored samples of every precision through
  // GEGL; pixel regions of 8-bit layers are the same either way.
  gimp_plugin_enable_precision();
  gegl_init(nullptr, nullptr);
  testing::InitGoogleTest(&argc, argv);
  testing::internal::CaptureStdout();
  const int rc = RUN_ALL_TESTS();
  const std::string out = testing::internal::GetCapturedStdout();
  if (FILE* f = std::fopen(report.c_str(), "w")) {
    std::fputs(out.c_str(), f);
    std::fprintf(f, "RESULT: %s\n", rc == 0 ? "PASS" : "FAIL");
    std::fclose(f);
  }
}

}  // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

MAIN()
