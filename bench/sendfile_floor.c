/* The loopback floor of the upload benchmark: sends a file of request bytes
 * (header and body, as the agent sent them) to 127.0.0.1:PORT with
 * sendfile(), then reads the answer to its end, as the agent does.
 *
 *     sendfile_floor PORT FILE
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT FILE\n", argv[0]);
        return 2;
    }
    int file = open(argv[2], O_RDONLY);
    struct stat st;
    if (file < 0 || fstat(file, &st) != 0) {
        perror(argv[2]);
        return 1;
    }
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sink = {0};
    sink.sin_family = AF_INET;
    sink.sin_port = htons((unsigned short)atoi(argv[1]));
    sink.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || connect(sock, (struct sockaddr *)&sink, sizeof sink) != 0) {
        perror("connect");
        return 1;
    }
    off_t offset = 0;
    while (offset < st.st_size) {
        ssize_t n = sendfile(sock, file, &offset, (size_t)(st.st_size - offset));
        if (n <= 0) {
            perror("sendfile");
            return 1;
        }
    }
    char answer[4096];
    ssize_t n;
    while ((n = read(sock, answer, sizeof answer)) > 0)
        ;
    if (n < 0) {
        perror("read");
        return 1;
    }
    close(sock);
    close(file);
    return 0;
}
