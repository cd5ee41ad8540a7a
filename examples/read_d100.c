/* Reads D100..D103 from the built-in simulator through the C API and
 * prints them. Exits 1 with the reason when anything fails. */
#include <stdio.h>

#include <talven/talven.h>

static int fail(const char *what, const talven_result *result) {
    char text[160];
    talven_result_text(result, text, sizeof text);
    fprintf(stderr, "%s: %s\n", what, text);
    return 1;
}

int main(void) {
    talven_sim *sim = NULL;
    talven_host *host = NULL;
    talven_line *line = NULL;
    talven_unit *unit = NULL;
    talven_result result = {0, 0, 0};
    uint16_t words[4];
    int exit_code = 0;

    /* This call and talven_host_create return only a status, so it is stored in result for fail to
       turn into text. Nothing has been created yet if this one fails, hence the direct return. */
    if ((result.status = talven_sim_start(&sim)) != TALVEN_OK) return fail("simulator", &result);
    if ((result.status = talven_host_create(NULL, NULL, &host)) != TALVEN_OK) {
        /* From here on a failure only sets exit_code, so that control still reaches the clean-up
           at the end. */
        exit_code = fail("host", &result);
    } else if (talven_line_open(host, talven_sim_port(sim), 5000, &line, &result) != TALVEN_OK) {
        exit_code = fail(talven_sim_port(sim), &result);
    } else if (talven_unit_open(line, "-C1", 5000, &unit, &result) != TALVEN_OK) {
        exit_code = fail("unit -C1", &result);
    } else if (talven_read_text(unit, "D100", 4, words, &result) != TALVEN_OK) {
        exit_code = fail("read D100", &result);
    } else {
        /* The last word is shown as signed: 0xFFFE prints as -2. */
        printf("talven %s: D100..D103 = %u %u 0x%04X %d\n", talven_version(), words[0], words[1], words[2],
               (int16_t)words[3]);
    }
    /* The host goes first, since its line runs over the simulator's port. */
    talven_host_destroy(host);
    talven_sim_stop(sim);
    return exit_code;
}
