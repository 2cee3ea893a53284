/* Runs commands one after another, each waited for before the next starts,
 * as a helper runs the tool's commands of one connection, so that
 * pair_runner can time a whole connection made either way.
 *
 *   sequence COMMAND ARGS... [:: COMMAND ARGS...]...
 *
 * Exits 0 when every command exited 0; otherwise, at the first that did
 * not, with its status (128 + the signal for a killed one) and a line on
 * standard error. The commands inherit the standard streams.
 */
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int run(char **argv) {
    pid_t child = fork();
    if (child < 0) {
        perror("sequence: fork");
        return 125;
    }
    if (child == 0) {
        execv(argv[0], argv);
        _exit(127);
    }
    int status;
    if (waitpid(child, &status, 0) != child) {
        perror("sequence: waitpid");
        return 125;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "::") == 0) {
        fprintf(stderr, "usage: sequence COMMAND ARGS... [:: COMMAND ARGS...]...\n");
        return 2;
    }
    char **command = argv + 1;
    for (;;) {
        char **end = command;
        while (*end != NULL && strcmp(*end, "::") != 0)
            end++;
        int last = *end == NULL;
        *end = NULL;
        if (*command == NULL) {
            fprintf(stderr, "sequence: empty command\n");
            return 2;
        }
        int status = run(command);
        if (status != 0) {
            fprintf(stderr, "sequence: %s exited with %d\n", command[0], status);
            return status;
        }
        if (last)
            return 0;
        command = end + 1;
    }
}
